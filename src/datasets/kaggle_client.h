#pragma once
// The small client of the dataset hub's REST interface: authorised GETs, a dataset's
// metadata, the account check, and one sentence per failed request.
#include <optional>
#include <string>
#include <string_view>

#include "datasets/kaggle_auth.h"
#include "datasets/kaggle_store.h"
#include "models/http.h"

namespace zorq::datasets {

// The hub's public REST root.
inline constexpr std::string_view kKaggleApiRoot = "https://www.kaggle.com/api/v1";

struct KaggleClient {
  std::string base;  // without a trailing "/"
  std::optional<KaggleAuth> credentials;
  // 20 s to connect, 60 s for the head, no limit on the body (a stop flag ends it).
  models::HttpLimits limits;
};

// The REST root in use: kKaggleApiRoot unless a test pointed it at a stand-in.
std::string kaggle_api_root();
void set_kaggle_api_root_for_tests(std::optional<std::string> root);

KaggleClient kaggle_client_with_base(std::string_view base, std::optional<KaggleAuth> credentials);
KaggleClient kaggle_client(std::optional<KaggleAuth> credentials);

// A GET of `url` carrying the client's Authorization (over https to the base's host only).
models::HttpRequest kaggle_request(const KaggleClient& client, std::string url);

// The failure of a request as the user reads it: the refused-token, wants-an-account,
// accept-the-rules, no-dataset or cannot-reach text. `outcome` failed or has status >= 400.
Error kaggle_http_error(const models::HttpOutcome& outcome, std::string_view what, bool credentials);
// The HTTP client's short description of a failure ("http status: 500", "timeout: connect", …).
std::string kaggle_failure_description(const models::HttpOutcome& outcome);

// The largest view answer read (a few MiB); more is "Kaggle sent an unexpected answer".
inline constexpr uint64_t kKaggleMetadataLimit = 4u << 20;

kaggle::Info kaggle_dataset_view(const KaggleClient& client, std::string_view owner, std::string_view dataset);
void kaggle_account_check(const KaggleClient& client);

}  // namespace zorq::datasets
