// The built-in manifest of the NVIDIA runtime pack. An empty sha256 is refused at install time,
// so an entry whose published checksum was not filled in can never be installed unchecked.
#include "app/gpu_pack.h"

namespace zorq::app {

// The view points at static text, so it stays valid for the whole run; add_gpu_pack_commands
// copies it into a string by default. Mistakes in the JSON do not show at build time: the status
// then reports the pack as unsupported with an empty available version, and install_gpu_pack fails
// with "gpu-pack.json is malformed". Both platform lists are parsed although this build installs
// only linux-x86_64, so the Windows list has to be well formed too.
std::string_view builtin_gpu_manifest() {
  // The installer ties the fields together. The size must be the exact byte count, as
  // fetch_archive compares it with the file on disk and the probe adds it up for download_bytes.
  // The sha256 needs 64 lower-case hex digits; one entry without them makes gpu_pack_installable
  // refuse the platform's whole list. The format picks the reader, so a wheel can say "zip". The
  // last part of each url becomes a file name in the downloads folder and should be distinct
  // within a platform. The parser does not read the note or the version of a single archive.
  static constexpr std::string_view text = R"json({
  "version": "cuda13.3.1-cudnn9.27.0-trt10.16.1.11",
  "note": "NVIDIA's redistributable CUDA, cuDNN and TensorRT libraries; each sha256 must be filled from NVIDIA's published checksums before release",
  "platforms": {
    "linux-x86_64": {
      "archives": [
        {
          "name": "cuda_cudart",
          "version": "13.3.29",
          "url": "https://developer.download.nvidia.com/compute/cuda/redist/cuda_cudart/linux-x86_64/cuda_cudart-linux-x86_64-13.3.29-archive.tar.xz",
          "sha256": "",
          "size": 0,
          "format": "xz",
          "files": [
            "*.so",
            "*.so.*"
          ]
        },
        {
          "name": "libcublas",
          "version": "13.6.0.2",
          "url": "https://developer.download.nvidia.com/compute/cuda/redist/libcublas/linux-x86_64/libcublas-linux-x86_64-13.6.0.2-archive.tar.xz",
          "sha256": "",
          "size": 0,
          "format": "xz",
          "files": [
            "*.so",
            "*.so.*"
          ]
        },
        {
          "name": "libcufft",
          "version": "12.3.0.29",
          "url": "https://developer.download.nvidia.com/compute/cuda/redist/libcufft/linux-x86_64/libcufft-linux-x86_64-12.3.0.29-archive.tar.xz",
          "sha256": "",
          "size": 0,
          "format": "xz",
          "files": [
            "*.so",
            "*.so.*"
          ]
        },
        {
          "name": "cuda_nvrtc",
          "version": "13.3.33",
          "url": "https://developer.download.nvidia.com/compute/cuda/redist/cuda_nvrtc/linux-x86_64/cuda_nvrtc-linux-x86_64-13.3.33-archive.tar.xz",
          "sha256": "",
          "size": 0,
          "format": "xz",
          "files": [
            "*.so",
            "*.so.*"
          ]
        },
        {
          "name": "cudnn",
          "version": "9.27.0.42",
          "url": "https://developer.download.nvidia.com/compute/cudnn/redist/cudnn/linux-x86_64/cudnn-linux-x86_64-9.27.0.42_cuda13-archive.tar.xz",
          "sha256": "",
          "size": 0,
          "format": "xz",
          "files": [
            "*.so",
            "*.so.*"
          ]
        },
        {
          "name": "tensorrt",
          "version": "10.16.1.11",
          "url": "https://pypi.nvidia.com/tensorrt-cu13-libs/tensorrt_cu13_libs-10.16.1.11-py2.py3-none-manylinux_2_28_x86_64.whl",
          "sha256": "",
          "size": 0,
          "format": "zip",
          "files": [
            "*.so",
            "*.so.*"
          ],
          "per_gpu_arch": "nvinfer_builder_resource_sm"
        }
      ]
    },
    "windows-x86_64": {
      "archives": [
        {
          "name": "cuda_cudart",
          "version": "13.3.29",
          "url": "https://developer.download.nvidia.com/compute/cuda/redist/cuda_cudart/windows-x86_64/cuda_cudart-windows-x86_64-13.3.29-archive.zip",
          "sha256": "",
          "size": 2589792,
          "format": "zip",
          "files": [
            "*.dll"
          ]
        },
        {
          "name": "libcublas",
          "version": "13.6.0.2",
          "url": "https://developer.download.nvidia.com/compute/cuda/redist/libcublas/windows-x86_64/libcublas-windows-x86_64-13.6.0.2-archive.zip",
          "sha256": "",
          "size": 393706755,
          "format": "zip",
          "files": [
            "*.dll"
          ]
        },
        {
          "name": "libcufft",
          "version": "12.3.0.29",
          "url": "https://developer.download.nvidia.com/compute/cuda/redist/libcufft/windows-x86_64/libcufft-windows-x86_64-12.3.0.29-archive.zip",
          "sha256": "",
          "size": 182627436,
          "format": "zip",
          "files": [
            "*.dll"
          ]
        },
        {
          "name": "cuda_nvrtc",
          "version": "13.3.33",
          "url": "https://developer.download.nvidia.com/compute/cuda/redist/cuda_nvrtc/windows-x86_64/cuda_nvrtc-windows-x86_64-13.3.33-archive.zip",
          "sha256": "",
          "size": 312126196,
          "format": "zip",
          "files": [
            "*.dll"
          ]
        },
        {
          "name": "cudnn",
          "version": "9.27.0.42",
          "url": "https://developer.download.nvidia.com/compute/cudnn/redist/cudnn/windows-x86_64/cudnn-windows-x86_64-9.27.0.42_cuda13-archive.zip",
          "sha256": "",
          "size": 1330803635,
          "format": "zip",
          "files": [
            "*.dll"
          ]
        },
        {
          "name": "tensorrt",
          "version": "10.16.1.11",
          "url": "https://pypi.nvidia.com/tensorrt-cu13-libs/tensorrt_cu13_libs-10.16.1.11-py3-none-win_amd64.whl",
          "sha256": "",
          "size": 1911173812,
          "format": "zip",
          "files": [
            "*.dll"
          ],
          "per_gpu_arch": "nvinfer_builder_resource_sm"
        }
      ]
    }
  }
})json";
  // The top-level version is what gpu_pack_install writes to pack.json and what the probe reports
  // as available next to installed. Change it whenever the archive list changes, or an old pack
  // and a new one look the same in the status. The raw string ends at the first closing
  // parenthesis followed by json and a quote, so that sequence must not occur in the text; other
  // quotes and backslashes reach the JSON parser as they stand.
  return text;
}

}  // namespace zorq::app
