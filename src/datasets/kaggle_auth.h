#pragma once
// The dataset hub's credentials as the user pastes them: recognised, described without the
// secret, turned into the text kept in the credential store and into the Authorization value.
#include <string>
#include <string_view>

#include "runtime/types.h"

namespace zorq::datasets {

using runtime::KaggleAuth;

// An API token, a pasted "name:key", or the contents of kaggle.json. Throws Error with
// "paste a Kaggle API token or the contents of kaggle.json", "this doesn't look like kaggle.json
// (it needs "username" and "key")", "kaggle.json has an empty username or key" or "this doesn't
// look like a Kaggle API token".
KaggleAuth parse_kaggle_credentials(std::string_view text);

// The token itself, or {"username":…,"key":…} compact.
std::string store_kaggle_credentials_text(const KaggleAuth& auth);

// "API token …{last four}" or "kaggle.json of {username}".
std::string describe_kaggle_credentials(const KaggleAuth& auth);

// "Bearer {token}" or "Basic {base64 of username:key}".
std::string kaggle_authorization(const KaggleAuth& auth);

}  // namespace zorq::datasets
