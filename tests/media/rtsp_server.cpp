/*
 * Serves one encoded test picture over RTSP from a thread of its own. The constructor builds the
 * stream factory, adds the login if one is given, attaches the server to a private main context
 * and then starts the thread that runs it. The destructor stops and joins that thread before it
 * takes the context apart.
 */
#include "rtsp_server.h"

#include <gst/rtsp-server/rtsp-server.h>

#include <atomic>
#include <string>
#include <stdexcept>
#include <thread>

#include "media/env.h"

namespace zorq::media::test {

struct RtspServer::Impl {
  GMainContext* context = nullptr;
  GstRTSPServer* server = nullptr;
  guint source = 0;
  int port = 0;
  std::thread thread;
  // Written by the destructor while the thread reads it, hence atomic.
  std::atomic<bool> quit{false};
};

RtspServer::RtspServer(std::optional<std::pair<std::string, std::string>> credentials, int port)
    : impl_(std::make_unique<Impl>()) {
  ensure_gstreamer();
  impl_->context = g_main_context_new();
  impl_->server = gst_rtsp_server_new();
  g_object_set(impl_->server, "address", "127.0.0.1", "service", std::to_string(port).c_str(), nullptr);

  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  // The factory finds the stream by the name pay0; config-interval=1 repeats the H.264 parameter
  // sets every second for clients that join late.
  gst_rtsp_media_factory_set_launch(factory,
                                    "( videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=30/1 ! "
                                    "x264enc tune=zerolatency speed-preset=ultrafast ! "
                                    "rtph264pay name=pay0 pt=96 config-interval=1 )");
  gst_rtsp_media_factory_set_shared(factory, TRUE);
  if (credentials) {
    GstRTSPAuth* auth = gst_rtsp_auth_new();
    // The role ties the login to the factory, so add_role below must use the same word.
    GstRTSPToken* token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "viewer", nullptr);
    gchar* basic = gst_rtsp_auth_make_basic(credentials->first.c_str(), credentials->second.c_str());
    gst_rtsp_auth_add_basic(auth, basic, token);
    g_free(basic);
    gst_rtsp_token_unref(token);
    gst_rtsp_server_set_auth(impl_->server, auth);
    g_object_unref(auth);
    gst_rtsp_media_factory_add_role(factory, "viewer", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                    GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
  }
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(impl_->server);
  // Takes over the factory reference, so only mounts is released.
  gst_rtsp_mount_points_add_factory(mounts, "/test", factory);
  g_object_unref(mounts);

  impl_->source = gst_rtsp_server_attach(impl_->server, impl_->context);
  if (impl_->source == 0) throw std::runtime_error("the RTSP test server cannot listen");
  // Known only after the attach when port 0 was asked for.
  impl_->port = gst_rtsp_server_get_bound_port(impl_->server);
  impl_->thread = std::thread([impl = impl_.get()] {
    g_main_context_push_thread_default(impl->context);
    while (!impl->quit) g_main_context_iteration(impl->context, TRUE);
    g_main_context_pop_thread_default(impl->context);
  });
}

RtspServer::~RtspServer() {
  // Set before the wakeup, or the loop could go back to waiting and the join would hang.
  impl_->quit = true;
  g_main_context_wakeup(impl_->context);
  impl_->thread.join();
  // g_source_remove looks only in the default context, so the source is looked up in its own.
  if (GSource* s = g_main_context_find_source_by_id(impl_->context, impl_->source)) g_source_destroy(s);
  g_object_unref(impl_->server);
  g_main_context_unref(impl_->context);
}

int RtspServer::port() const { return impl_->port; }

std::string RtspServer::url(const std::string& path, const std::string& user_info) const {
  return "rtsp://" + (user_info.empty() ? "" : user_info + "@") + "127.0.0.1:" + std::to_string(impl_->port) + path;
}

}  // namespace zorq::media::test
