// The page a suite window shows in place of one that could not be loaded.
#include <string>

#include "host/suite.hpp"

namespace corvinex::host {

namespace {

std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The suite window's own colours, so the page reads as part of the window and not as a blank web page.
constexpr std::string_view kHead = R"(<!doctype html>
<html><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<meta name="color-scheme" content="dark">
<title>Corvinex can't connect</title>
<style>
html,body{margin:0;height:100%;background:#111113;color:#ececef;font:15px/1.5 system-ui,sans-serif}
main{box-sizing:border-box;min-height:100%;display:flex;flex-direction:column;justify-content:center;
align-items:center;padding:48px;text-align:center}
h1{margin:0 0 12px;font-size:22px;font-weight:600}
p{margin:0 0 6px;max-width:560px;color:#b4b4bb}
strong{color:#ececef;font-weight:600;word-break:break-all}
a{display:inline-block;margin-top:22px;padding:9px 20px;border-radius:8px;background:#ececef;color:#111113;
font-weight:600;text-decoration:none}
a:focus-visible{outline:2px solid #8ab4ff;outline-offset:3px}
</style></head><body><main>
<h1>Corvinex can't connect</h1>
)";

}  // namespace

std::string unreachable_page(const nav::Origin& origin, const std::string& url) {
  std::string page(kHead);
  page += "<p><strong>" + escaped(url) + "</strong> could not be reached.</p>\n";
  page += "<p>Check the network connection, then try again.</p>\n";
  // Only the service's own pages get a way back: the page must not lead anywhere else.
  const std::optional<url::Url> address = url::Url::parse(url);
  if (address && nav::is_app_url(origin, *address)) {
    page += "<a href=\"" + escaped(address->href()) + "\" autofocus>Try Again</a>\n";
  }
  page += "</main></body></html>\n";
  return page;
}

}  // namespace corvinex::host
