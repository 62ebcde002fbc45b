/*
 * Runs an httplib server on a loopback port in its own thread and answers GET requests through one
 * handler, which logs the request and then looks its path up among redirects, texts and files, in
 * that order. The constructor makes an authority and a server certificate signed by it, binds a
 * free port and returns once the accept loop runs or has ended. Test threads and server workers
 * share the tables, the log and the stall flags under one mutex, and one condition variable
 * signals both that a stall began and that it may end. On destruction stalled handlers are
 * released first, then the server is stopped and its thread joined.
 */
#include "models/https_server.h"

#include <httplib.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/test_util.h"

namespace zorq::test {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const noexcept { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key make_key() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key");
  return k;
}

// Some values are computed from the certificates in the context: "hash" is taken from the
// subject's public key, so make_cert sets the key before it adds extensions. X509_add_ext stores a
// copy, which is why the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With a null issuer and issuer key the certificate names itself as issuer and is signed with its
// own key. The signature covers all the other fields, so signing comes last.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  Cert c(X509_new());
  check(c != nullptr, "cert");
  // The field counts from zero: 2 means X.509 version 3, the one that can carry extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7 * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  if (ca) {
    add_ext(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(c.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    add_ext(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    // TLS clients compare the host they connect to with these entries, and an address needs the IP
    // form. Both hosts that the tests pass to url() must be here.
    add_ext(c.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_ext(c.get(), iss, NID_ext_key_usage, "serverAuth");
  }
  check(X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return c;
}

void write_pem(const std::filesystem::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "ca file");
  // The result is kept until the file is closed, because check() throws and would otherwise leave
  // it open.
  const bool ok = PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  check(ok, "ca pem");
}

// "bytes=N-" -> N
std::optional<uint64_t> range_start(const std::string& value) {
  if (value.rfind("bytes=", 0) != 0) return std::nullopt;
  const std::string rest = value.substr(6);
  const size_t dash = rest.find('-');
  // "bytes=100-199" gives 100, as the end isn't read. "bytes=-500" has its dash first and gives
  // nothing, so the handler answers with the whole file.
  if (dash == std::string::npos || dash == 0) return std::nullopt;
  return std::stoull(rest.substr(0, dash));
}

}  // namespace

struct HttpsServer::Impl {
  TempDir dir;
  std::filesystem::path ca_path;
  Key ca_key, server_key;
  Cert ca_cert, server_cert;
  std::unique_ptr<httplib::Server> server;
  bool plain = false;
  std::thread thread;
  // Lets the constructor's wait end when listen_after_bind() returns without the loop having run.
  std::atomic<bool> listen_ended{false};
  int port = 0;

  // Guards the tables, the log and both flags below; mutable so that the const requests() can lock
  // it.
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, File> files;
  std::map<std::string, std::pair<std::string, long>> texts;
  std::map<std::string, std::string> redirects;
  std::vector<Seen> seen;
  // Neither flag is ever cleared: after one release_stalls(), later stalls on this server pass
  // straight through.
  bool stalled = false;
  bool released = false;

  void handle(const httplib::Request& req, httplib::Response& res) {
    Seen s;
    s.path = req.path;
    s.target = req.target;
    for (const auto& [k, v] : req.headers) {
      std::string key = k;
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
      // A header sent more than once keeps only its last value.
      s.headers[key] = v;
    }
    std::unique_lock lock(mutex);
    // Logged before the lookup, so redirects and 404 answers are counted too.
    seen.push_back(s);
    if (auto r = redirects.find(req.path); r != redirects.end()) {
      res.status = 302;
      res.set_header("Location", r->second);
      return;
    }
    if (auto t = texts.find(req.path); t != texts.end()) {
      res.status = int(t->second.second);
      res.set_content(t->second.first, "application/json");
      return;
    }
    auto f = files.find(req.path);
    if (f == files.end()) {
      res.status = 404;
      return;
    }
    // Copied because the content providers run after the lock is gone, when serve() may have
    // replaced the entry. The bytes are shared, not copied.
    const File file = f->second;
    if (file.hold_head) {
      stalled = true;
      cv.notify_all();
      // Nothing is sent until this handler returns, so waiting here holds back the status line as
      // well. The wait gives up the mutex, so other requests and release_stalls() can go on.
      cv.wait(lock, [&] { return released; });
    }
    lock.unlock();
    // This peer answers Range itself (or misanswers it on purpose); the library must not apply it again.
    const_cast<httplib::Request&>(req).ranges.clear();

    const uint64_t total = file.bytes->size();
    uint64_t start = 0;
    res.status = int(file.status);
    const auto range = req.has_header("Range") ? range_start(req.get_header_value("Range")) : std::nullopt;
    // For "bytes=100-" on a 1000-byte file, WrongStart answers 206 with "bytes 50-999/1000" and
    // sends from byte 50, so header and body agree with each other but not with the request. A
    // start at or past the end gets the whole file with its usual status.
    if (range && file.range != Range::Ignore && *range < total) {
      start = file.range == Range::WrongStart ? *range / 2 : *range;
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(total - 1) + "/" +
                                          std::to_string(total));
    }
    const uint64_t length = total - start;
    if (file.chunked) {
      res.set_chunked_content_provider("application/octet-stream", [this, file, start, length](size_t offset, httplib::DataSink& sink) {
        uint64_t end = length;
        // Offsets and stall_after count from the start of this answer's body, not of the file.
        // With 1000 bytes left and stall_after 400, the call at offset 400 blocks, and after the
        // release false ends the connection without a closing chunk.
        if (file.stall_after) end = std::min<uint64_t>(end, *file.stall_after);
        if (offset >= end) {
          if (file.stall_after && offset >= *file.stall_after && offset < length) {
            std::unique_lock l(mutex);
            stalled = true;
            cv.notify_all();
            cv.wait(l, [&] { return released; });
            return false;
          }
          sink.done();
          return true;
        }
        const uint64_t n = std::min<uint64_t>(end - offset, 1u << 16);
        return sink.write(file.bytes->data() + start + offset, size_t(n));
      });
      return;
    }
    res.set_content_provider(
        length, "application/octet-stream",
        [this, file, start, length](size_t offset, size_t, httplib::DataSink& sink) {
          uint64_t end = length;
          // The smaller limit wins: cut_after 300 with stall_after 500 closes at 300 without
          // stalling.
          if (file.cut_after) end = std::min<uint64_t>(end, *file.cut_after);
          if (file.stall_after) end = std::min<uint64_t>(end, *file.stall_after);
          if (offset >= end) {
            if (file.stall_after && offset >= *file.stall_after) {
              std::unique_lock l(mutex);
              stalled = true;
              cv.notify_all();
              cv.wait(l, [&] { return released; });
            }
            return false;  // closes the connection with the body short
          }
          const uint64_t n = std::min<uint64_t>(end - offset, 1u << 20);
          return sink.write(file.bytes->data() + start + offset, size_t(n));
        });
  }
};

HttpsServer::HttpsServer(bool plain) : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.plain = plain;
  m.ca_key = make_key();
  m.ca_cert = make_cert(m.ca_key.get(), "ZORQ test authority", nullptr, nullptr, 1, true);
  m.server_key = make_key();
  m.server_cert = make_cert(m.server_key.get(), "localhost", m.ca_cert.get(), m.ca_key.get(), 2, false);
  m.ca_path = m.dir / "ca.pem";
  write_pem(m.ca_path, m.ca_cert.get());

  if (plain) m.server = std::make_unique<httplib::Server>();
  else m.server = std::make_unique<httplib::SSLServer>(m.server_cert.get(), m.server_key.get());
  check(m.server->is_valid(), "server");
  // A stalled request keeps its worker until the release, so the pool needs spare threads to
  // answer others meanwhile.
  m.server->new_task_queue = [] { return new httplib::ThreadPool(16); };
  m.server->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); });
  // Bound here rather than in the thread, so that the port is known before url() can be called.
  m.port = m.server->bind_to_any_port("127.0.0.1");
  check(m.port > 0, "bind");
  m.thread = std::thread([this] {
    impl_->server->listen_after_bind();
    impl_->listen_ended = true;
  });
  // stop() is ignored until the accept loop runs: a test that ends sooner would wait on it for ever.
  while (!m.server->is_running() && !m.listen_ended) std::this_thread::yield();
}

HttpsServer::~HttpsServer() {
  // A worker still waiting in a stall would keep the join below from ever finishing.
  release_stalls();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
}

std::string HttpsServer::url(std::string_view path, std::string_view host) const {
  return (impl_->plain ? "http://" : "https://") + std::string(host) + ":" + std::to_string(impl_->port) + std::string(path);
}

int HttpsServer::port() const { return impl_->port; }
const std::filesystem::path& HttpsServer::ca_file() const { return impl_->ca_path; }

void HttpsServer::serve(std::string path, File file) {
  std::lock_guard lock(impl_->mutex);
  impl_->files[std::move(path)] = std::move(file);
}

void HttpsServer::serve_text(std::string path, std::string text, long status) {
  std::lock_guard lock(impl_->mutex);
  impl_->texts[std::move(path)] = {std::move(text), status};
}

// A redirect hides a text or file served at the same path, since the handler looks here first.
void HttpsServer::redirect(std::string path, std::string location) {
  std::lock_guard lock(impl_->mutex);
  impl_->redirects[std::move(path)] = std::move(location);
}

std::vector<HttpsServer::Seen> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

bool HttpsServer::wait_for_stall() {
  std::unique_lock lock(impl_->mutex);
  // The flag stays set, so a stall that began before this call returns true at once.
  return impl_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return impl_->stalled; });
}

void HttpsServer::release_stalls() {
  std::lock_guard lock(impl_->mutex);
  impl_->released = true;
  impl_->cv.notify_all();
}

std::string pattern_bytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  // A 32-bit xorshift whose low byte is kept at each step; unsigned wrap-around makes the bytes
  // the same on each run. The added 1 starts seed 0 from state 1, because xorshift can't leave
  // zero.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = char(x & 0xFF);
  }
  return out;
}

}  // namespace zorq::test
