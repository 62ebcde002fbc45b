#pragma once
// Asking the model hub about a repository: its commit, task, licence, ONNX files, class names
// and preprocessing, and whether it can be imported as an image classifier.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "models/onnx_inspect.h"

namespace zorq::models {

// Where the hub is; tests point it at a loopback stand-in.
struct HubSite {
  std::string base = "https://huggingface.co";  // no trailing slash
};
HubSite hub_site();
void set_hub_site(HubSite site);

struct HubFile {
  std::string path;
  uint64_t size = 0;
  std::optional<std::string> sha256;
  std::vector<HubFile> data;  // external-data files of an ONNX file
};

struct HubModel {
  std::string repo;
  std::string revision;
  std::optional<std::string> task;
  std::optional<std::string> license;
  std::optional<std::string> license_warning;
  bool gated = false;
  std::vector<HubFile> files;
  std::vector<std::string> classes;
  std::optional<uint32_t> resolution;
  std::array<float, 3> mean = kDefaultMean;
  std::array<float, 3> std = kDefaultStd;
  std::optional<std::string> block;
  std::optional<std::string> problem;
};

Json to_json(const HubFile& file);
Json to_json(const HubModel& model);
// The editor's copy of a lookup's answer. Error with the reader's reason ("missing field `{}`",
// "invalid type: ...") for a malformed one.
HubModel hub_model_from_json(const Json& value);

// "owner/name" from a pasted name or address; Error "`{}` isn't a Hugging Face model: paste its
// name (owner/name) or its address".
std::string parse_hub_repo(std::string_view text);

// HF_TOKEN, else the token file under HF_HOME, USERPROFILE/.cache/huggingface or
// HOME/.cache/huggingface; none when nothing usable is found.
std::optional<std::string> hub_token();

// Whether a revision can name a download folder: a commit id of 40 hexadecimal digits.
bool is_commit_id(std::string_view revision);

// One GET of a JSON answer. The token goes only to the host of `url` and only over https;
// a redirect elsewhere is followed without it.
Json hub_get_json(const std::string& url, const std::optional<std::string>& token);

// A repository file at a revision as JSON; none when anything fails.
std::optional<Json> fetch_hub_file_json(const std::string& repo, const std::string& revision,
                                        const std::optional<std::string>& token, const std::string& path);

HubModel look_up_hub_model(std::string_view text, const std::optional<std::string>& token);

// The steps of the lookup, each usable alone.
std::optional<HubFile> hub_file_from_sibling(const Json& sibling);
std::vector<HubFile> collect_onnx_files(const std::vector<HubFile>& files);
std::pair<int, size_t> onnx_variant_rank(std::string_view path);
std::optional<std::string> licence_warning(const std::optional<std::string>& license);

// "{base}/{repo}/resolve/{revision}/{path}".
std::string hub_file_url(const std::string& repo, const std::string& revision, const std::string& path);

}  // namespace zorq::models
