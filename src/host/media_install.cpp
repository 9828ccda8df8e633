/*
 * Serialises the service origin and moves the text into the callback, which lends it to the native
 * call as a C string.
 */
#include "host/media_install.hpp"

#include <string>

#include "corvinex.h"

namespace corvinex::media {

Result<void> install(shell::Window& window, const url::Url& origin) {
  std::string text = origin.origin().ascii_serialization();
  return window.webview().with_platform_webview(
      [text = std::move(text)](void* webview) { corvinex_media_install(webview, text.c_str()); });
}

}  // namespace corvinex::media
