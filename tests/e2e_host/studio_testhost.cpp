// zorq-studio as the editor's browser tests start it: the model catalog is read from the address
// in ZORQ_TEST_MODEL_CATALOG, the release file from ZORQ_TEST_UPDATE_ENDPOINT, the dataset hub's
// REST root from ZORQ_TEST_KAGGLE_API, and the
// certificates in ZORQ_TEST_CA_FILE are trusted (certificate checks stay on). Built with the
// tests only; never installed.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/startup.h"
#include "app/update.h"
#include "datasets/kaggle_client.h"
#include "models/catalog.h"
#include "models/http.h"
#include "shell/assets.h"

int main(int argc, char** argv) {
  if (const char* address = std::getenv("ZORQ_TEST_MODEL_CATALOG"); address && *address) {
    zorq::models::set_catalog_address_for_tests(std::string(address));
  }
  if (const char* ca = std::getenv("ZORQ_TEST_CA_FILE"); ca && *ca) {
    zorq::models::set_trusted_ca_for_tests(std::filesystem::path(ca));
  }
  if (const char* address = std::getenv("ZORQ_TEST_UPDATE_ENDPOINT"); address && *address) {
    zorq::app::set_update_endpoint_for_tests(std::string(address));
  }
  if (const char* root = std::getenv("ZORQ_TEST_KAGGLE_API"); root && *root) {
    zorq::datasets::set_kaggle_api_root_for_tests(std::string(root));
  }
  return zorq::app::run_main(argc, argv, zorq::shell::embedded_frontend());
}
