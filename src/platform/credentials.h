#pragma once
// The desktop's credential store (the Secret Service, through libsecret): one secret text per
// service and user name. Nothing here ever falls back to a file, and reading never asks the
// user to unlock anything, so a graph start can read without a prompt appearing.
#include <string>
#include <string_view>

namespace zorq::platform {

enum class CredentialStatus {
  Ok,
  NoEntry,      // "No matching entry found in secure storage"
  Unavailable,  // "Couldn't access platform secure storage: {}"
  Failed,       // any other description of the store
};

struct CredentialResult {
  CredentialStatus status = CredentialStatus::Ok;
  // Ok: the secret (credential_get) or empty; otherwise the store's description of the failure.
  std::string text;
  bool ok() const noexcept { return status == CredentialStatus::Ok; }
};

// The store's limit on a secret, in bytes of UTF-16.
inline constexpr size_t kCredentialSecretLimit = 2560;

// Whether the store can be reached at all (Ok or Unavailable).
CredentialResult credential_open(std::string_view service, std::string_view user);
// Sets the secret, replacing an earlier one. Refuses a secret over kCredentialSecretLimit
// ("Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars").
CredentialResult credential_set(std::string_view service, std::string_view user, std::string_view secret);
// The secret; NoEntry also for an entry that is locked (it is never unlocked from here).
CredentialResult credential_get(std::string_view service, std::string_view user);
// Deletes the entry; NoEntry when there was none.
CredentialResult credential_delete(std::string_view service, std::string_view user);

}  // namespace zorq::platform
