// The page-command bridge of a WebKitGTK web view: the page library that pages call (invoke and output
// channels), the relay in an isolated script world of the top frame, and the reading of one call message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace corvinex::shell::gtk::bridge {

// The script-message handler and the isolated world it lives in; pages never see either.
inline constexpr const char* HANDLER = "corvinex";
inline constexpr const char* WORLD = "corvinex-bridge";

// Run at document start in the page's own world of the top frame: defines window.__corvinexShell with
// invoke(command, args) -> Promise and the Channel class whose JSON form is "__CHANNEL__:N".
std::string_view page_library();
// Run at document start in the isolated world of the top frame: hands each call to the handler and the
// answer back to the page library.
std::string_view relay();

// One call as the relay sends it.
struct Call {
  std::string command;
  json::Json args;
  std::string url;  // location.href of the top frame, read in the isolated world
};
Result<Call> read_call(std::string_view message);

// The relay's reply text for an answer: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string reply_text(const Result<json::Ordered>& answer);

// A script that hands queued channel messages to the page library, in order.
std::string delivery_script(const std::vector<std::pair<std::uint32_t, std::string>>& messages);

}  // namespace corvinex::shell::gtk::bridge
