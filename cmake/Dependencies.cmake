# Every outside library, found once. Heavy headers stay in the .cpp files that need them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(TBB REQUIRED)
find_package(libjpeg-turbo REQUIRED)
find_package(TIFF REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(GST REQUIRED IMPORTED_TARGET gstreamer-1.0>=1.22 gstreamer-app-1.0 gstreamer-video-1.0 gstreamer-pbutils-1.0)
pkg_check_modules(GSTRTSP IMPORTED_TARGET gstreamer-rtsp-server-1.0)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(MODBUS IMPORTED_TARGET libmodbus)
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
find_package(PahoMqttCpp REQUIRED)
pkg_check_modules(ZXING REQUIRED IMPORTED_TARGET zxing>=1.4)

# Debian's stb is a compiled library; never define the implementation macros.
add_library(zorq::stb INTERFACE IMPORTED)
set_target_properties(zorq::stb PROPERTIES INTERFACE_INCLUDE_DIRECTORIES /usr/include/stb INTERFACE_LINK_LIBRARIES stb)

# ONNX Runtime, unpacked by scripts/setup.
set(ZORQ_ORT_ROOT "${PROJECT_SOURCE_DIR}/third_party/onnxruntime" CACHE PATH "ONNX Runtime folder (lib/, include/)")
if(NOT EXISTS "${ZORQ_ORT_ROOT}/lib/libonnxruntime.so.1")
  message(FATAL_ERROR "ONNX Runtime is missing from ${ZORQ_ORT_ROOT}: run scripts/setup")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ZORQ_ORT_ROOT}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES "${ZORQ_ORT_ROOT}/include")
