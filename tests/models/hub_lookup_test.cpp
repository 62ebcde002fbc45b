// Reading pasted hub names, the access token, and a repository's answer from a loopback hub.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fmt/format.h>

#include "core/error.h"
#include "core/text.h"
#include "models/http.h"
#include "models/hub_lookup.h"
#include "models/https_server.h"
#include "support/test_util.h"

namespace zorq::models {
namespace {
namespace fs = std::filesystem;
using zorq::test::HttpsServer;
using zorq::test::TempDir;
using zorq::test::write_file;

// doc() names this commit and Hub::file() serves under it; the two must agree for the side files
// to be found.
constexpr const char* kSha = "0123456789abcdef0123456789abcdef01234567";

// Sets (or unsets, for nullptr) environment variables while it lives.
class Env {
 public:
  // The old value is copied into a string before the change, because the pointer from getenv may
  // not survive setenv.
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      if (value) ::setenv(name, value, 1);
      else ::unsetenv(name);
    }
  }
  // A variable that was unset is unset again rather than left empty. Nested objects unwind in
  // reverse order, so each one puts back what it found.
  ~Env() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A loopback hub that the lookups are pointed at.
struct Hub {
  HttpsServer server;
  Hub() {
    // The settings apply beyond this object, so the destructor has to undo them before the server
    // member goes.
    set_trusted_ca_for_tests(server.ca_file());
    set_hub_site({server.url("")});
  }
  ~Hub() {
    set_hub_site({});
    set_trusted_ca_for_tests(std::nullopt);
  }
  void model(const std::string& repo, const Json& doc) { server.serve_text("/api/models/" + repo, doc.dump()); }
  // Served under the commit and not under a branch name, so a side file is found only when the
  // lookup uses the commit from the model's answer.
  void file(const std::string& repo, const std::string& path, const std::string& text) {
    server.serve_text(fmt::format("/{}/resolve/{}/{}", repo, kSha, path), text);
  }
};

// A null task leaves "pipeline_tag" out altogether, which is how a repository that states no task
// looks. Siblings carry only a name; a test that needs sizes or digests adds them by index.
Json doc(std::initializer_list<const char*> siblings, const char* task = "image-classification") {
  Json d = {{"sha", kSha}, {"siblings", Json::array()}};
  if (task) d["pipeline_tag"] = task;
  for (const char* s : siblings) d["siblings"].push_back({{"rfilename", s}});
  return d;
}

// A call that unexpectedly succeeds yields a text that matches no expected message, so the
// comparison fails.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ParseHubRepo, AcceptsNamesAndAddresses) {
  for (const char* text : {"  owner/name/ ", "owner/name", "https://huggingface.co/owner/name/tree/main",
                           "https://www.huggingface.co/owner/name", "http://hf.co/owner/name/blob/main/x.onnx",
                           "huggingface.co/owner/name"}) {
    EXPECT_EQ(parse_hub_repo(text), "owner/name") << text;
  }
  // Dots, dashes and underscores inside a name are kept.
  EXPECT_EQ(parse_hub_repo("google/vit-base_patch16.224"), "google/vit-base_patch16.224");
  // Host names are matched exactly; anything else is taken as an owner.
  EXPECT_EQ(parse_hub_repo("HuggingFace.co/owner/name"), "HuggingFace.co/owner");
  // Its characters are all allowed, so this name is refused for its length alone.
  const std::string long_name(97, 'a');
  // A bare owner, a dataset address, a leading dot, a space, the long name and a leading dash. The
  // dataset form needs its own refusal: going by the rule for unknown hosts above, it would
  // otherwise read as owner "datasets" with name "owner".
  for (std::string text : {std::string(" owner "), std::string("datasets/owner/name"), std::string("owner/.name"),
                           std::string("owner/na me"), "owner/" + long_name, std::string("-x/name")}) {
    // The message quotes the text after trimming, so " owner " is reported as `owner`.
    const std::string trimmed(trim_unicode(text));
    EXPECT_EQ(message_of([&] { parse_hub_repo(text); }),
              fmt::format("`{}` isn't a Hugging Face model: paste its name (owner/name) or its address", trimmed))
        << text;
  }
}

TEST(HubToken, TakesTheVariableThenTheTokenFile) {
  TempDir home;
  write_file(home / "token", "hf_file\n");
  {
    // The token file exists as well, so this shows that the variable wins and that the spaces
    // around its value are dropped.
    Env env{{"HF_TOKEN", " hf_env "}, {"HF_HOME", home.path().c_str()}};
    EXPECT_EQ(hub_token(), "hf_env");
  }
  {
    // A variable holding only blanks counts as unset, and the search goes on to the file, whose
    // line break is trimmed off.
    Env env{{"HF_TOKEN", "  \t"}, {"HF_HOME", home.path().c_str()}};
    EXPECT_EQ(hub_token(), "hf_file");
  }
  {  // HF_HOME without a token file ends the search
    TempDir empty;
    fs::create_directories(empty / ".cache/huggingface");
    // This token would be found through HOME, so getting none below proves that the search stopped
    // at HF_HOME.
    write_file(empty / ".cache/huggingface/token", "hf_home");
    // USERPROFILE is cleared so that a value from the machine can't supply another home folder.
    Env env{{"HF_TOKEN", nullptr}, {"HF_HOME", home.path().c_str()}, {"USERPROFILE", nullptr}, {"HOME", empty.path().c_str()}};
    fs::remove(home / "token");
    EXPECT_EQ(hub_token(), std::nullopt);
    // Laid over the settings above: with HF_HOME gone, the token under HOME is found. Both objects
    // live to the end of the block, so the last check runs with neither variable set.
    Env no_home{{"HF_HOME", nullptr}};
    EXPECT_EQ(hub_token(), "hf_home");
    Env nothing{{"HOME", nullptr}};
    EXPECT_EQ(hub_token(), std::nullopt);
  }
}

TEST(HubFiles, SiblingsBecomeRankedOnnxFilesWithTheirData) {
  const auto sib = [](const char* text) { return hub_file_from_sibling(Json::parse(text)); };
  EXPECT_EQ(sib(R"({"rfilename":"a.onnx","size":7,"lfs":{"sha256":"ab"}})")->size, 7u);
  EXPECT_EQ(sib(R"({"rfilename":"a.onnx","size":7,"lfs":{"sha256":"ab"}})")->sha256, "ab");
  // A size inside "lfs" takes the place of the outer one, as the 9 below shows. One that can't be
  // used, such as -1 here or 1.5 below, becomes 0, and the outer 7 is not used in its place.
  EXPECT_EQ(sib(R"({"rfilename":"a.onnx","size":7,"lfs":{"size":-1}})")->size, 0u);
  EXPECT_EQ(sib(R"({"rfilename":"a.onnx","size":7,"lfs":{"size":9}})")->size, 9u);
  EXPECT_EQ(sib(R"({"rfilename":"a.onnx","size":1.5})")->size, 0u);
  EXPECT_EQ(sib(R"({"rfilename":"a.onnx"})")->sha256, std::nullopt);
  // An entry whose name isn't text, or that isn't an object at all, gives no file instead of an
  // error.
  EXPECT_FALSE(sib(R"({"rfilename":5})"));
  EXPECT_FALSE(sib(R"("a.onnx")"));

  std::vector<HubFile> files;
  // Eight paths go in and six models come out: README.md is dropped and model.onnx_data moves into
  // the entry of its model. An ending in capitals still counts as ONNX.
  for (const char* p : {"onnx/model_quantized.onnx", "onnx/model_fp16.onnx", "onnx/model.onnx", "onnx/model_q4.onnx",
                        "README.md", "onnx/model.onnx_data", "Model.ONNX", "x/other.onnx"}) {
    files.push_back({p, 1, std::nullopt, {}});
  }
  std::vector<HubFile> onnx = collect_onnx_files(files);
  // The sort is stable, so files of equal rank keep the order that collect_onnx_files gave them.
  std::stable_sort(onnx.begin(), onnx.end(),
                   [](const HubFile& a, const HubFile& b) { return onnx_variant_rank(a.path) < onnx_variant_rank(b.path); });
  std::vector<std::string> paths;
  for (const auto& f : onnx) paths.push_back(f.path);
  // Full-precision files come first, then q4, fp16 and quantized, so the first entry is a plain
  // model whenever there is one.
  EXPECT_EQ(paths, (std::vector<std::string>{"Model.ONNX", "onnx/model.onnx", "x/other.onnx", "onnx/model_q4.onnx",
                                             "onnx/model_fp16.onnx", "onnx/model_quantized.onnx"}));
  ASSERT_EQ(onnx[1].data.size(), 1u);
  EXPECT_EQ(onnx[1].data[0].path, "onnx/model.onnx_data");
  // A digest that isn't known is written as null instead of being left out.
  EXPECT_EQ(to_json(onnx[0]).dump(), R"({"path":"Model.ONNX","size":1,"sha256":null})");
}

TEST(LicenceWarning, NamesLimitsOnUse) {
  const std::string not_stated = "The licence isn't stated; check the model card before using it in a product.";
  // These patterns are ordinary strings, so they are passed through fmt::runtime below; fmt
  // otherwise wants format strings it can check while compiling.
  const std::string nc = "Licence {} doesn't allow commercial use: fine for trying things out, not for a product.";
  const std::string copyleft = "Licence {} is copyleft: check what it requires before shipping the model.";
  // Licences are matched after trimming and without regard to case, and the message shows the
  // lower-case form. "other" and "unknown" count the same as no licence at all. A copyleft family
  // is recognised with or without a version, as "lgpl" and "agplv3" show.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, not_stated},
      {"other", not_stated},
      {" Unknown ", not_stated},
      {"cc-by-nc-4.0", fmt::format(fmt::runtime(nc), "cc-by-nc-4.0")},
      {"Research-only", fmt::format(fmt::runtime(nc), "research-only")},
      {"CC-NonCommercial", fmt::format(fmt::runtime(nc), "cc-noncommercial")},
      {"GPL-3.0", fmt::format(fmt::runtime(copyleft), "gpl-3.0")},
      {"lgpl", fmt::format(fmt::runtime(copyleft), "lgpl")},
      {"agplv3", fmt::format(fmt::runtime(copyleft), "agplv3")},
      {"apache-2.0", std::nullopt},
      {"mit", std::nullopt},
  };
  for (const auto& [license, warning] : cases) EXPECT_EQ(licence_warning(license), warning) << license.value_or("none");
}

TEST(LookUpHubModel, BuildsTheAnswerFromTheModelAndItsFiles) {
  Hub hub;
  Json d = doc({"onnx/model_fp16.onnx", "onnx/model.onnx", "onnx/model.onnx_data", "config.json",
                "preprocessor_config.json", "README.md"});
  // Index 1 is onnx/model.onnx in the list above, so the size and digest belong to that file.
  d["siblings"][1]["lfs"] = {{"size", 1234}, {"sha256", std::string(64, 'a')}};
  // The licence may come as a list; its entry is expected as plain text below.
  d["cardData"] = {{"license", Json::array({"cc-by-nc-4.0"})}};
  // The hub gives text here for some gated models, and any lookup has to read "auto" as gated.
  d["gated"] = "auto";
  hub.model("owner/vit", d);
  hub.file("owner/vit", "config.json", R"({"id2label":{"0":"cat","1":"dog"}})");
  hub.file("owner/vit", "preprocessor_config.json", R"({"size":{"height":256},"do_rescale":false})");

  const HubModel m = look_up_hub_model(" https://huggingface.co/owner/vit/tree/main ", std::nullopt);
  EXPECT_EQ(m.repo, "owner/vit");
  EXPECT_EQ(m.revision, kSha);
  EXPECT_EQ(m.task, "image-classification");
  EXPECT_EQ(m.license, "cc-by-nc-4.0");
  EXPECT_TRUE(m.license_warning->starts_with("Licence cc-by-nc-4.0 doesn't allow"));
  EXPECT_TRUE(m.gated);
  // Six siblings become two files, since the data file is folded into its model and the rest
  // aren't ONNX.
  ASSERT_EQ(m.files.size(), 2u);
  // Listed second in the answer, but ranked ahead of the fp16 variant.
  EXPECT_EQ(m.files[0].path, "onnx/model.onnx");
  EXPECT_EQ(m.files[0].size, 1234u);
  ASSERT_EQ(m.files[0].data.size(), 1u);
  EXPECT_EQ(m.classes, (std::vector<std::string>{"cat", "dog"}));
  EXPECT_EQ(m.resolution, 256u);
  // The side file gives no mean and sets do_rescale to false, so the default 0.485 is expected
  // divided by 255, about 0.0019.
  EXPECT_EQ(m.mean[0], 0.485f / 255.f);
  EXPECT_EQ(m.block, "ai.classify");
  EXPECT_EQ(m.problem, std::nullopt);

  // The editor sends the answer back; it reads as it was written.
  const Json j = to_json(m);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The order of the keys counts, and "problem" is written even when there is none.
  EXPECT_EQ(keys, (std::vector<std::string>{"repo", "revision", "task", "license", "license_warning", "gated", "files",
                                            "classes", "resolution", "mean", "std", "block", "problem"}));
  // Compared as JSON, so each field that is written has to survive the way back.
  EXPECT_EQ(to_json(hub_model_from_json(j)), j);
}

TEST(LookUpHubModel, ProblemsAndLicencesFromTags) {
  Hub hub;
  Json det = doc({"model.onnx"}, "object-detection");
  // The number among the tags must be skipped without an error. With no card data, the licence
  // comes from the "license:" tag.
  det["tags"] = Json::array({"onnx", 5, "license:mit"});
  hub.model("o/det", det);
  hub.model("o/none", doc({"pytorch_model.bin"}));
  hub.model("o/notask", doc({"model.onnx"}, nullptr));
  const HubModel a = look_up_hub_model("o/det", std::nullopt);
  // A task that can't be imported still gives a full answer, with no block and a stated problem,
  // instead of an exception.
  EXPECT_EQ(a.block, std::nullopt);
  EXPECT_EQ(a.license, "mit");
  EXPECT_EQ(a.license_warning, std::nullopt);
  EXPECT_EQ(a.problem, "o/det is a object-detection model; ZORQ imports image-classification models from Hugging Face "
                       "so far (others follow family by family)");
  EXPECT_TRUE(look_up_hub_model("o/none", std::nullopt).problem->starts_with("o/none has no ONNX file."));
  EXPECT_EQ(look_up_hub_model("o/notask", std::nullopt).problem,
            "o/notask doesn't say what task it does; ZORQ imports image-classification models so far");
  // Side files that fail leave the defaults.
  const HubModel n = look_up_hub_model("o/det", std::nullopt);
  // The answer lists neither config.json nor preprocessor_config.json, so there is nothing to read
  // classes or a resolution from.
  EXPECT_TRUE(n.classes.empty());
  EXPECT_EQ(n.resolution, std::nullopt);
}

TEST(LookUpHubModel, FailuresSayWhatWentWrong) {
  Hub hub;
  // 401 and 403 must lead to the same advice, as both mean that the hub refused access.
  hub.server.serve_text("/api/models/o/gated", "{}", 401);
  hub.server.serve_text("/api/models/o/private", "{}", 403);
  hub.server.serve_text("/api/models/o/broken", "{}", 500);
  hub.server.serve_text("/api/models/o/text", "<html>");
  // Valid JSON behind a byte order mark, which must be refused like the page of markup above.
  hub.server.serve_text("/api/models/o/bom", "\xEF\xBB\xBF{}");
  hub.model("o/nosha", Json{{"siblings", Json::array()}});
  hub.model("o/badsha", Json{{"sha", "../../../x"}});
  const std::string gated =
      "looking up o/{}: Hugging Face refused access: the model is gated or private. Accept its terms on huggingface.co, "
      "then sign in with `hf auth login` (or set HF_TOKEN) and try again";
  EXPECT_EQ(message_of([] { look_up_hub_model("o/gated", std::nullopt); }), fmt::format(fmt::runtime(gated), "gated"));
  EXPECT_EQ(message_of([] { look_up_hub_model("o/private", std::nullopt); }), fmt::format(fmt::runtime(gated), "private"));
  // Nothing is served under this name, so the server's own 404 supplies the case.
  EXPECT_EQ(message_of([] { look_up_hub_model("o/missing", std::nullopt); }), "looking up o/missing: not found on Hugging Face");
  EXPECT_EQ(message_of([] { look_up_hub_model("o/broken", std::nullopt); }),
            "looking up o/broken: cannot reach Hugging Face: HTTP status 500");
  // Only the start is compared, because the parser's own wording follows it.
  EXPECT_TRUE(message_of([] { look_up_hub_model("o/text", std::nullopt); })
                  .starts_with("looking up o/text: Hugging Face answered with something that isn't JSON: "));
  EXPECT_TRUE(message_of([] { look_up_hub_model("o/bom", std::nullopt); })
                  .starts_with("looking up o/bom: Hugging Face answered with something that isn't JSON: "));
  EXPECT_EQ(message_of([] { look_up_hub_model("o/nosha", std::nullopt); }), "Hugging Face didn't say which commit o/nosha is at");
  // A revision that is no commit id would name a folder outside the downloads later.
  EXPECT_EQ(message_of([] { look_up_hub_model("o/badsha", std::nullopt); }), "Hugging Face didn't say which commit o/badsha is at");
  // Nobody listening.
  set_hub_site({fmt::format("https://127.0.0.1:{}", zorq::test::closed_port())});
  // A failed connection gives the same opening words as the status 500 above; what follows depends
  // on the network error.
  EXPECT_TRUE(message_of([] { look_up_hub_model("o/x", std::nullopt); }).starts_with("looking up o/x: cannot reach Hugging Face: "));
}

TEST(LookUpHubModel, TheTokenGoesOnlyToTheHubHost) {
  Hub hub;
  hub.model("o/m", doc({"model.onnx", "config.json"}));
  // The repository file lives on another host name of the same machine.
  hub.server.redirect(fmt::format("/o/m/resolve/{}/config.json", kSha), hub.server.url("/elsewhere/config.json", "localhost"));
  hub.server.serve_text("/elsewhere/config.json", R"({"id2label":{"0":"a","1":"b"}})");
  const std::string token = "hf_SECRETtoken123";
  const HubModel m = look_up_hub_model("o/m", token);
  // Shows that the redirect was followed; without it, the check that the other host saw no token
  // could pass with no request made there.
  EXPECT_EQ(m.classes, (std::vector<std::string>{"a", "b"}));
  int with_token = 0;
  for (const auto& seen : hub.server.requests()) {
    const auto auth = seen.headers.find("authorization");
    if (seen.path == "/elsewhere/config.json") {
      EXPECT_EQ(auth, seen.headers.end()) << "the token went to the other host";
    } else {
      // Asserted, because the next line reads through the iterator.
      ASSERT_NE(auth, seen.headers.end()) << seen.path;
      EXPECT_EQ(auth->second, "Bearer " + token);
      ++with_token;
    }
  }
  // The model document and the first request for config.json, before its redirect. A different
  // count means that a hub request was lost or an extra one was made.
  EXPECT_EQ(with_token, 2);
  // A refusal never repeats the token.
  hub.server.serve_text("/api/models/o/g", "{}", 401);
  EXPECT_EQ(message_of([&] { look_up_hub_model("o/g", token); }).find(token), std::string::npos);
}

}  // namespace
}  // namespace zorq::models
