/*
 * Makes the fixtures of the media tests: PNG files encoded in memory with libspng, gray clips made
 * by the recorder under test, and a loopback HTTP server built on cpp-httplib. A static
 * initialiser points GStreamer at a shared registry file before main() runs. The HTTP server
 * listens on a thread of its own, and its hanging routes share a flag, a mutex and a condition
 * variable with the destructor, which uses them to end those routes before it joins the thread.
 */
#include "media_test_util.h"

#include <httplib.h>
#include <spng.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "media/env.h"
#include "media/recorder.h"
#include "support/test_util.h"

namespace zorq::media::test {
namespace {

// The registry cache lives in the build folder, so only the first test process scans plug-ins.
const bool registry_configured = [] {
  // GStreamer reads these variables when it initialises, so they have to be set before the first
  // use. With nullopt the plug-in folders stay as the machine has them.
  configure_gstreamer_env(std::nullopt, std::filesystem::path(ZORQ_BINARY_DIR) / "gst-registry-tests.bin");
  return true;
}();

}  // namespace

void write_png(const std::filesystem::path& path, uint32_t w, uint32_t h, const void* samples, size_t size,
               PngOptions o) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  // Must be set before encoding; the finished file is then held in memory and fetched below.
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = o.bit_depth;
  ihdr.color_type = o.color_type;
  spng_set_ihdr(ctx, &ihdr);
  if (o.gray_transparent) {
    spng_trns trns{};
    trns.gray = *o.gray_transparent;
    spng_set_trns(ctx, &trns);
  }
  // SPNG_FMT_PNG takes the samples in the layout the header describes, so `size` must match it
  // exactly: a 4 x 2 gray picture of 16 bits needs 16 bytes.
  if (int rc = spng_encode_image(ctx, samples, size, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE)) {
    // Nothing else owns the context, so it is freed before the throw.
    spng_ctx_free(ctx);
    throw std::runtime_error(spng_strerror(rc));
  }
  size_t len = 0;
  int rc = 0;
  void* png = spng_get_png_buffer(ctx, &len, &rc);
  zorq::test::write_file(path, std::string(static_cast<char*>(png), len));
  // Fetching the buffer hands its ownership to the caller, so freeing the context would not
  // release it.
  free(png);
  spng_ctx_free(ctx);
}

void record_gray_clip(const std::filesystem::path& path, uint32_t w, uint32_t h, uint32_t frames, uint32_t fps) {
  (void)registry_configured;
  auto recorder = start_recorder(path, w, h, fps, true);
  // Levels repeat every ten pictures: picture 9 has 40 + 180 = 220 and picture 10 is back at 40,
  // so the value always fits a byte.
  for (uint32_t i = 0; i < frames; ++i)
    push_recorder_frame(recorder, std::vector<uint8_t>(size_t(w) * h * 3, uint8_t(40 + (20 * i) % 200)));
  finish_recorder(std::move(recorder));
}

struct HttpServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mutex;
  std::condition_variable released;
  // Written and read under `mutex`; the hanging routes test it in their wait loop.
  bool stopping = false;
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  // A hanging request holds its worker until the server stops or the client leaves, so the pool
  // needs threads to spare for other requests. The server takes ownership of the pool.
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(16); };
}

HttpServer::~HttpServer() {
  {
    // The flag is set before the wake-up and before stop(), because the listening thread can only
    // end once the workers have left their hanging handlers.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->released.notify_all();
  impl_->server.stop();
  // Not joinable if start() was never called.
  if (impl_->thread.joinable()) impl_->thread.join();
}

void HttpServer::serve(const std::string& path, std::string bytes, const std::string& content_type) {
  // Handlers are kept as copyable functions, so the bytes are shared instead of copied with each
  // one.
  auto body = std::make_shared<std::string>(std::move(bytes));
  impl_->server.Get(path, [body, content_type](const httplib::Request&, httplib::Response& res) {
    res.set_content(*body, content_type);
  });
}

void HttpServer::hang(const std::string& path, const std::string& content_type) {
  // The plain pointer stays valid because the destructor joins the server thread before impl_ is
  // destroyed.
  Impl* impl = impl_.get();
  impl_->server.Get(path, [impl, content_type](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(content_type, [impl](size_t, httplib::DataSink& sink) {
      std::unique_lock lock(impl->mutex);
      while (!impl->stopping && sink.is_writable()) impl->released.wait_for(lock, std::chrono::milliseconds(50));
      // Ends the response as failed. The wait above wakes every 50 ms to notice a client that has
      // gone, and it releases the mutex meanwhile.
      return false;
    });
  });
}

void HttpServer::start() {
  // Binding before the thread starts makes the port known to port() and url() once start()
  // returns; until then it is 0.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::yield();
}

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

}  // namespace zorq::media::test
