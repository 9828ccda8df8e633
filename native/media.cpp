// The media-capture permission of a web view. WebKitGTK's request names neither the requesting origin nor the
// frame, so the decision rests on the origin of the page the web view shows when the request comes.
#include "service/media.hpp"

#include <memory>

#include "corvinex.h"

#ifdef CORVINEX_HAVE_WEBKIT
#include <webkit2/webkit2.h>

namespace {

constexpr const char* KEY = "corvinex-media-origin";

gboolean decide(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;  // not ours to decide
  const auto* allowed = static_cast<const std::optional<corvinex::media::MediaOrigin>*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  auto shown =
      corvinex::media::MediaOrigin::from_url(uri ? std::optional<std::string_view>(uri) : std::nullopt);
  if (*allowed && shown && *shown == **allowed)
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace
#endif

extern "C" void corvinex_media_install(void* webview, const char* app_url) {
#ifdef CORVINEX_HAVE_WEBKIT
  if (!webview || !WEBKIT_IS_WEB_VIEW(webview)) return;
  try {
    auto* view = WEBKIT_WEB_VIEW(webview);
    // A second install replaces the first: its handler goes with the origin it was given.
    if (auto* previous = g_object_get_data(G_OBJECT(view), KEY))
      g_signal_handlers_disconnect_by_data(view, previous);
    auto* allowed = new std::optional<corvinex::media::MediaOrigin>(corvinex::media::MediaOrigin::from_url(
        app_url ? std::optional<std::string_view>(app_url) : std::nullopt));
    g_object_set_data_full(G_OBJECT(view), KEY, allowed, [](gpointer data) {
      delete static_cast<std::optional<corvinex::media::MediaOrigin>*>(data);
    });
    webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(view), TRUE);
    g_signal_connect(view, "permission-request", G_CALLBACK(decide), allowed);
  } catch (...) {
    // Without the handler every request keeps WebKit's default answer, a refusal.
  }
#else
  // A build without the desktop shell has no web views to attach to.
  (void)webview;
  (void)app_url;
#endif
}
