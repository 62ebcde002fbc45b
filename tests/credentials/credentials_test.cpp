// The dataset hub's account in the desktop's credential store: run inside a private session bus
// with an unlocked keyring (Keyring.*), and with no store at all (NoStore.*).
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/error.h"
#include "datasets/kaggle_client.h"
#include "ipc/commands/kaggle.h"
#include "models/http.h"
#include "models/https_server.h"
#include "platform/credentials.h"
#include "support/test_util.h"

namespace zorq {
namespace {

const std::string kToken = "tok-secret-0123456789";

std::string error_of(const auto& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// What secret-tool finds under the entry, or "" when nothing.
std::string stored_secret() {
  std::string out;
  if (test::run_program({"secret-tool", "lookup", "service", "ZORQ", "username", "kaggle"}, &out) != 0) return "";
  return out;
}

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    models::set_trusted_ca_for_tests(hub.ca_file());
    datasets::set_kaggle_api_root_for_tests(hub.url("/api/v1"));
    hub.serve_text("/api/v1/datasets/list", "[]");
    platform::credential_delete("ZORQ", "kaggle");
  }
  void TearDown() override {
    datasets::set_kaggle_api_root_for_tests(std::nullopt);
    models::set_trusted_ca_for_tests(std::nullopt);
  }
  test::HttpsServer hub;
};

TEST_F(Keyring, SaveProvesStoresAndReadsBack) {
  const Json status = ipc::kaggle_save_text("  " + kToken + "\n");
  EXPECT_EQ(status.dump(), R"({"connected":true,"description":"API token …6789"})");
  EXPECT_EQ(stored_secret(), kToken);
  EXPECT_EQ(hub.requests().back().headers.at("authorization"), "Bearer " + kToken);
  const auto loaded = ipc::load_kaggle_credentials();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(std::get<runtime::KaggleAuth::ApiToken>(loaded->value).token, kToken);

  ipc::kaggle_save_text("{\n \"username\": \"ann\", \"key\": \"k 1\", \"other\": 2\n}");
  EXPECT_EQ(stored_secret(), R"({"username":"ann","key":"k 1"})");
  EXPECT_EQ(ipc::kaggle_status_json()["description"], "kaggle.json of ann");
}

TEST_F(Keyring, RefusalsStoreNothingAndNeverShowTheToken) {
  ipc::kaggle_save_text(kToken);
  hub.serve_text("/api/v1/datasets/list", "{}", 401);
  const std::string refused = error_of([&] { ipc::kaggle_save_text("other-token-abcdefgh"); });
  EXPECT_EQ(refused, "Kaggle refused the saved token for the account check: check or replace it in \u2699 Settings \u2192 Kaggle");
  EXPECT_EQ(stored_secret(), kToken);  // the earlier entry stays
  EXPECT_EQ(error_of([&] { ipc::kaggle_save_text(""); }), "paste a Kaggle API token or the contents of kaggle.json");

  // Over the store's limit: 1281 UTF-16 units.
  hub.serve_text("/api/v1/datasets/list", "[]");
  EXPECT_EQ(error_of([&] { ipc::kaggle_save_text(std::string(1281, 't')); }),
            "cannot save it in the credential store: Attribute 'password encoded as UTF-16' is longer than platform "
            "limit of 2560 chars");
  EXPECT_NO_THROW(ipc::kaggle_save_text(std::string(1280, 't')));
  EXPECT_EQ(stored_secret().size(), 1280u);
}

TEST_F(Keyring, RemoveAndDamagedEntries) {
  ipc::kaggle_save_text(kToken);
  EXPECT_EQ(ipc::kaggle_remove_entry().dump(), R"({"connected":false,"description":null})");
  EXPECT_EQ(stored_secret(), "");
  EXPECT_EQ(ipc::kaggle_remove_entry().dump(), R"({"connected":false,"description":null})");

  // Changed outside the program so that it no longer parses: not connected, runs go anonymous.
  ASSERT_TRUE(platform::credential_set("ZORQ", "kaggle", "short").ok());
  EXPECT_EQ(ipc::kaggle_status_json()["connected"], false);
  EXPECT_FALSE(ipc::load_kaggle_credentials());
}

TEST_F(Keyring, ALockedKeyringIsReadAsNothingWithoutAPrompt) {
  ipc::kaggle_save_text(kToken);
  ASSERT_EQ(test::run_program({"timeout", "20", "gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                               "--object-path", "/org/freedesktop/secrets", "--method",
                               "org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/collection/login']"}),
            0);
  auto loaded = std::async(std::launch::async, [] { return ipc::load_kaggle_credentials(); });
  ASSERT_EQ(loaded.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(loaded.get());
}

TEST(NoStore, SavingIsRefusedAndRunsStayAnonymous) {
  test::HttpsServer hub;
  models::set_trusted_ca_for_tests(hub.ca_file());
  datasets::set_kaggle_api_root_for_tests(hub.url("/api/v1"));
  hub.serve_text("/api/v1/datasets/list", "[]");
  const std::string e = error_of([&] { ipc::kaggle_save_text(kToken); });
  EXPECT_EQ(e.rfind("the system credential store isn't available: Couldn't access platform secure storage: ", 0), 0u) << e;
  EXPECT_EQ(e.find(kToken), std::string::npos);
  EXPECT_FALSE(ipc::load_kaggle_credentials());
  EXPECT_EQ(ipc::kaggle_status_json().dump(), R"({"connected":false,"description":null})");
  EXPECT_EQ(error_of([&] { ipc::kaggle_remove_entry(); }).rfind("the system credential store isn't available: ", 0), 0u);
  datasets::set_kaggle_api_root_for_tests(std::nullopt);
  models::set_trusted_ca_for_tests(std::nullopt);
}

}  // namespace
}  // namespace zorq
