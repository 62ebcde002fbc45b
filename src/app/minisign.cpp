/*
 * Checks a minisign signature over data held in memory. minisign_verify removes two layers of
 * base64: the outer one yields the text of the key and signature files, the inner one the binary
 * fields on their lines. Sizes and key ids are compared before the signature over the data is
 * verified, and the global signature over the comment comes last. Failures leave as exceptions, so
 * a returned SignedBy means that both signatures matched.
 */
#include "app/minisign.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.h"
#include "ipc/data_url.h"

namespace zorq::app {
namespace {

constexpr std::string_view BAD_ENCODING = "Invalid encoding in minisign data";

std::vector<uint8_t> decode64(std::string_view text) { return ipc::base64_decode(text); }

// The decoded file as text; a value that is not UTF-8-ish text is refused with a hint.
std::string as_text(const std::vector<uint8_t>& bytes, std::string_view what) {
  std::string s(bytes.begin(), bytes.end());
  for (unsigned char c : s) {
    // Bytes from 0x80 up pass, so comments may hold non-ASCII text; a zero or other control byte
    // means binary content was given.
    if (c == 0 || (c < 0x20 && c != '\n' && c != '\r' && c != '\t')) {
      throw Error(std::string(what) +
                  " cannot be decoded as text; give the base64-encoded contents of the package's \".sig\" signature file");
    }
  }
  return s;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  // A final line feed adds no empty line: "a\nb\n" gives two lines. Empty lines in between are
  // kept, so the fixed line indexes used below stay right.
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    at = end + 1;
  }
  return out;
}

// Replaces the decoder's message for the inner base64 only; errors in the outer layer reach the
// caller unchanged.
std::vector<uint8_t> decode_line(const std::string& line) {
  try {
    return decode64(line);
  } catch (const std::exception&) {
    throw Error(std::string(BAD_ENCODING));
  }
}

// Reads exactly 32 bytes at `key` and 64 at `sig`, so callers must check the lengths first. No
// digest is named because Ed25519 does its own hashing. EVP_DigestVerify can also return a
// negative value on errors, hence the comparison with 1.
bool ed25519_ok(const uint8_t* key, const uint8_t* sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const uint8_t*>(message.data()), message.size()) == 1;
}

std::string blake2b512(std::string_view data) {
  std::array<uint8_t, 64> out{};
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != 64) {
    throw Error("cannot compute BLAKE2b-512");
  }
  return std::string(out.begin(), out.end());
}

}  // namespace

SignedBy minisign_verify(std::string_view public_key_b64, std::string_view signature_b64, std::string_view data) {
  const std::string key_text = as_text(decode64(public_key_b64), "the public key");
  const std::string sig_text = as_text(decode64(signature_b64), "the signature");

  // Key file: "untrusted comment: ..." then "Ed" + key id (8) + key (32); a bare key line is taken too.
  const auto key_lines = lines_of(key_text);
  if (key_lines.empty()) throw Error(std::string(BAD_ENCODING));
  const std::string& key_line = key_lines.size() >= 2 ? key_lines[1] : key_lines[0];
  const auto key = decode_line(key_line);
  // 42 bytes are the 2 of "Ed", 8 of key id and 32 of key.
  if (key.size() != 42 || key[0] != 'E' || key[1] != 'd') throw Error(std::string(BAD_ENCODING));

  // Signature file: untrusted comment, signature line, "trusted comment: ...", global signature.
  const auto sig_lines = lines_of(sig_text);
  constexpr std::string_view TRUSTED = "trusted comment: ";
  if (sig_lines.size() < 4 || sig_lines[2].rfind(TRUSTED, 0) != 0) throw Error(std::string(BAD_ENCODING));
  const auto sig = decode_line(sig_lines[1]);
  const auto global = decode_line(sig_lines[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature. "Ed" signs the data itself, "ED"
  // its BLAKE2b-512 hash.
  if (sig.size() != 74 || global.size() != 64 || sig[0] != 'E' || (sig[1] != 'd' && sig[1] != 'D')) {
    throw Error(std::string(BAD_ENCODING));
  }
  const bool prehashed = sig[1] == 'D';
  // Matching ids prove nothing by themselves; the test only gives a wrong key a clearer message
  // than a failed verification.
  if (!std::equal(sig.begin() + 2, sig.begin() + 10, key.begin() + 2)) {
    throw Error("The signature was created with a different key than the one provided");
  }
  const uint8_t* pk = key.data() + 10;
  const uint8_t* signature = sig.data() + 10;
  const bool body_ok = prehashed ? ed25519_ok(pk, signature, blake2b512(data)) : ed25519_ok(pk, signature, data);
  if (!body_ok) throw Error("The signature verification failed");

  // The trusted comment is covered by the global signature; an altered one must not pass.
  SignedBy out{sig_lines[2].substr(TRUSTED.size())};
  // The signed message is the 64 raw signature bytes followed by the comment without its prefix,
  // so a comment taken from another signature fails here.
  std::string global_message(reinterpret_cast<const char*>(signature), 64);
  global_message += out.trusted_comment;
  if (!ed25519_ok(pk, global.data(), global_message)) throw Error("The signature verification failed");
  return out;
}

}  // namespace zorq::app
