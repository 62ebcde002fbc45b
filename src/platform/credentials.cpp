/*
 * Stores, reads and deletes one secret per service and user name through libsecret's blocking
 * calls. Set, get and delete each obtain the service from service_or, which fills in an
 * Unavailable result when there is none, then build the attribute table that identifies the entry.
 * They release the table and the service before looking at the outcome, so the early returns leak
 * neither. An error from the call itself becomes Failed, with libsecret's message in the text.
 */
#include "platform/credentials.h"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "core/error.h"
#include "core/json.h"

namespace zorq::platform {
namespace {

// Attribute names chosen so that `secret-tool lookup service S username U` finds the entry.
const SecretSchema* schema() {
  // Built once, on first use. The zero fill matters: libsecret reads the attribute array up to the
  // first entry without a name. DONT_MATCH_NAME leaves the schema name out of lookups, so an entry
  // with the same two attributes matches whichever schema stored it.
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "org.zorq.Credential";
    x.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

// Frees the GError on every way out of the scope; e stays null until a call reports an error.
struct GErrorHolder {
  GError* e = nullptr;
  ~GErrorHolder() {
    if (e) g_error_free(e);
  }
  std::string text() const { return e && e->message ? e->message : "unknown error"; }
};

CredentialResult unavailable(const std::string& why) {
  return {CredentialStatus::Unavailable, "Couldn't access platform secure storage: " + why};
}
CredentialResult failure(const std::string& why) {
  return {CredentialStatus::Failed, "Platform secure storage failure: " + why};
}
CredentialResult no_entry() { return {CredentialStatus::NoEntry, "No matching entry found in secure storage"}; }

// The service with an open session, or the reason it cannot be had. Never prompts.
SecretService* service_or(CredentialResult& why) {
  GErrorHolder err;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.e);
  if (!s) why = unavailable(err.text());
  return s;
}

// The table owns its copies of keys and values and frees them with g_free. The length is passed
// because a string_view need not end in a NUL.
GHashTable* attributes(std::string_view service, std::string_view user) {
  GHashTable* a = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(a, g_strdup("service"), g_strndup(service.data(), service.size()));
  g_hash_table_insert(a, g_strdup("username"), g_strndup(user.data(), user.size()));
  return a;
}

// Counts code units and doubles them; a code point from 0x10000 up needs a surrogate pair. The
// letter a and one emoji make 1 + 2 = 3 units, 6 bytes. Where no sequence is recognised, one byte
// counts as one unit, so the scan still advances.
size_t utf16_bytes(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t n = utf8_sequence(s, i, cp);
    if (n == 0) {
      ++units;
      ++i;
      continue;
    }
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units * 2;
}

}  // namespace

CredentialResult credential_open(std::string_view, std::string_view) {
  CredentialResult r;
  SecretService* s = service_or(r);
  if (!s) return r;
  g_object_unref(s);
  return r;
}

CredentialResult credential_set(std::string_view service, std::string_view user, std::string_view secret) {
  // Both checks run before the store is contacted. The limit admits 1280 units; 1281 make 2562
  // bytes and are refused.
  if (utf16_bytes(secret) > kCredentialSecretLimit)
    return {CredentialStatus::Failed, fmt::format("Attribute '{}' is longer than platform limit of {} chars",
                                                  "password encoded as UTF-16", kCredentialSecretLimit)};
  if (!valid_utf8(secret)) return {CredentialStatus::Failed, "Data is not UTF-8 encoded"};
  CredentialResult r;
  SecretService* s = service_or(r);
  if (!s) return r;
  GHashTable* attrs = attributes(service, user);
  const std::string label = fmt::format("{} ({})", service, user);
  SecretValue* value = secret_value_new(secret.data(), gssize(secret.size()), "text/plain");
  GErrorHolder err;
  const gboolean stored =
      secret_service_store_sync(s, schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &err.e);
  secret_value_unref(value);
  g_hash_table_unref(attrs);
  g_object_unref(s);
  if (!stored) return failure(err.text());
  return r;
}

CredentialResult credential_get(std::string_view service, std::string_view user) {
  CredentialResult r;
  SecretService* s = service_or(r);
  if (!s) return r;
  GHashTable* attrs = attributes(service, user);
  GErrorHolder err;
  // No SECRET_SEARCH_UNLOCK: a locked entry stays locked and counts as none.
  GList* items = secret_service_search_sync(s, schema(), attrs, SECRET_SEARCH_LOAD_SECRETS, nullptr, &err.e);
  g_hash_table_unref(attrs);
  g_object_unref(s);
  // Tested before the list, since a null list without an error just means that nothing matched.
  if (err.e) return failure(err.text());
  r = no_entry();
  for (GList* l = items; l; l = l->next) {
    SecretItem* item = SECRET_ITEM(l->data);
    if (secret_item_get_locked(item)) continue;
    SecretValue* value = secret_item_get_secret(item);
    if (!value) continue;
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    // Copied before the unref, because bytes points into value.
    std::string text(bytes ? bytes : "", bytes ? len : 0);
    secret_value_unref(value);
    if (!valid_utf8(text)) {
      r = {CredentialStatus::Failed, "Data is not UTF-8 encoded"};
      break;
    }
    r = {CredentialStatus::Ok, std::move(text)};
    break;
  }
  g_list_free_full(items, g_object_unref);
  return r;
}

CredentialResult credential_delete(std::string_view service, std::string_view user) {
  CredentialResult r;
  SecretService* s = service_or(r);
  if (!s) return r;
  GHashTable* attrs = attributes(service, user);
  GErrorHolder err;
  const gboolean removed = secret_service_clear_sync(s, schema(), attrs, nullptr, &err.e);
  g_hash_table_unref(attrs);
  g_object_unref(s);
  // A false return covers both an error and no match, so the error is looked at first.
  if (err.e) return failure(err.text());
  if (!removed) return no_entry();
  return r;
}

}  // namespace zorq::platform
