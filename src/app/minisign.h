#pragma once
// Checking minisign signatures (Ed25519, legacy or over a BLAKE2b-512 pre-hash) with OpenSSL.
#include <optional>
#include <string>
#include <string_view>

namespace zorq::app {

struct SignedBy {
  std::string trusted_comment;
};

// `public_key_b64` and `signature_b64` are the base64 texts of a minisign public-key file and
// signature file. Verifies the signature over `data` and the global signature over the trusted
// comment, and returns that comment. Throws Error with one of: the base64 decoder's message,
// "Invalid encoding in minisign data", "The signature was created with a different key than the
// one provided", "The signature verification failed".
SignedBy minisign_verify(std::string_view public_key_b64, std::string_view signature_b64, std::string_view data);

}  // namespace zorq::app
