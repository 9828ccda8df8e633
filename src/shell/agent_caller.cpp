#include "shell/agent_caller.hpp"

#include "shell/acl.hpp"
#include "url/url.hpp"

namespace corvinex::agent {

Result<void> authorized(std::string_view label, std::string_view page_url) {
  // The shell serves local pages on its own scheme and the host "localhost" only; no web-scheme form exists.
  if (label == "agent" && shell::acl::is_local_page(page_url)) {
    auto parsed = url::Url::parse(page_url);
    if (parsed && parsed->pathname() == "/agent.html") return ok();
  }
  return fail("Local agent window required");
}

Result<void> guard(shell::Window& window) {
  auto page = window.webview().url();
  if (!page) return fail("Cannot verify origin");
  return authorized(window.label(), *page);
}

std::string script_json(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
    if (text[i] == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void push_built(shell::App& app, std::string_view function,
                const std::function<std::optional<std::string>()>& build) {
  auto window = app.get_window("agent");
  if (!window || !guard(*window)) return;
  std::optional<std::string> text = build();
  if (!text) return;
  // An evaluation failure is dropped: pushes are never queued or retried.
  (void)window->webview().evaluate_script(std::string(function) + "?.(" + script_json(std::move(*text)) +
                                          ")");
}

void push(shell::App& app, std::string_view function, const json::Ordered& data) {
  push_built(app, function, [&]() -> std::optional<std::string> { return json::dump(data); });
}

}  // namespace corvinex::agent
