// Camera and microphone permission for the service origin, put in place on a window's web view.
#pragma once

#include "base/result.hpp"
#include "shell/shell.hpp"
#include "url/url.hpp"

namespace corvinex::media {

// Hands the window's web view to the native layer together with the ASCII serialisation of the service
// origin. Runs on the main thread before anything the caller asks of the web view afterwards, so the
// permission is in place before the first page loads. Fails with the shell's error.
Result<void> install(shell::Window& window, const url::Url& origin);

}  // namespace corvinex::media
