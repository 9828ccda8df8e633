/*
 * Carries commands from a page to the program and answers and output back. The page library's
 * invoke numbers each call, keeps its promise callbacks in a map and sends the call as a DOM
 * event; the relay adds the page's URL and posts it to the script-message handler. read_call takes
 * that message apart, and reply_text makes the text the relay returns to the page under the same
 * number. Channel output skips the relay: delivery_script builds a script that calls the page
 * library's deliver directly.
 */
#include "shell/gtk/bridge.hpp"

namespace corvinex::shell::gtk::bridge {

namespace {

// The two worlds share the DOM but no script objects, so calls and answers cross as text in DOM events on the
// top document. A cross-origin frame cannot reach that document, and no frame but the top one has the relay.
constexpr std::string_view PAGE_LIBRARY = R"JS((() => {
  if (window.top !== window || window.__corvinexShell) return;
  const CALL = "__corvinex_shell_call", ANSWER = "__corvinex_shell_answer";
  const calls = new Map();
  const channels = new Map();
  let nextCall = 0, nextChannel = 0;
  document.addEventListener(ANSWER, (event) => {
    let answer;
    try { answer = JSON.parse(event.detail); } catch (e) { return; }
    const call = calls.get(answer.id);
    if (!call) return;
    calls.delete(answer.id);
    if (answer.ok) call.resolve(answer.value); else call.reject(answer.error);
  }, true);
  class Channel {
    constructor(onmessage) {
      this.id = ++nextChannel;
      this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
      channels.set(this.id, this);
    }
    toJSON() { return "__CHANNEL__:" + this.id; }
  }
  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      let detail;
      try {
        detail = JSON.stringify({ id: ++nextCall, command: String(command), args: args === undefined ? {} : args });
      } catch (e) { reject(String(e && e.message || e)); return; }
      calls.set(nextCall, { resolve, reject });
      document.dispatchEvent(new CustomEvent(CALL, { detail }));
    });
  }
  function deliver(messages) {
    for (const [id, text] of messages) {
      const channel = channels.get(id);
      if (!channel) continue;
      try { channel.onmessage(JSON.parse(text)); }
      catch (e) { (window.reportError || console.error)(e); }
    }
  }
  Object.defineProperty(window, "__corvinexShell", {
    value: Object.freeze({ invoke, Channel, deliver }), writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

// Only the command and arguments come from the page's event; the URL is read here, so a url field
// in the event has no effect. The call's number is not posted: the callbacks hold it and put it
// into the answer, so call 3 with the reply {"ok":true,"value":5} goes back as
// {"id":3,"ok":true,"value":5}.
constexpr std::string_view RELAY = R"JS((() => {
  if (window.top !== window) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvinex;
  if (!handler) return;
  const answer = (id, text) => {
    document.dispatchEvent(new CustomEvent("__corvinex_shell_answer", { detail: JSON.stringify({ id, ...JSON.parse(text) }) }));
  };
  document.addEventListener("__corvinex_shell_call", (event) => {
    let call;
    try { call = JSON.parse(event.detail); } catch (e) { return; }
    if (typeof call !== "object" || call === null || typeof call.id !== "number") return;
    const message = JSON.stringify({ command: call.command, args: call.args, url: location.href });
    handler.postMessage(message).then(
      (text) => answer(call.id, text),
      (error) => answer(call.id, JSON.stringify({ ok: false, error: String(error && error.message || error) })));
  }, true);
})();
)JS";

}  // namespace

std::string_view page_library() {
  return PAGE_LIBRARY;
}
std::string_view relay() {
  return RELAY;
}

Result<Call> read_call(std::string_view message) {
  auto parsed = json::parse_strict(message);
  if (!parsed) return fail("Invalid command message");
  // The indexes below follow the order of these names, so the two lists must change together. The
  // command and URL must be strings, while the arguments are passed on as whatever JSON value they
  // are.
  auto fields = json::record(*parsed, {"command", "args", "url"});
  if (!fields || !(*fields)[0]->is_string() || !(*fields)[2]->is_string())
    return fail("Invalid command message");
  return Call{(*fields)[0]->get<std::string>(), *(*fields)[1], (*fields)[2]->get<std::string>()};
}

std::string reply_text(const Result<json::Ordered>& answer) {
  json::Ordered reply;
  reply["ok"] = answer.ok();
  // The page library resolves the promise with the value or rejects it with the error, depending
  // on ok, so just one of the two is written.
  if (answer.ok())
    reply["value"] = answer.value();
  else
    reply["error"] = answer.error();
  return json::dump(reply);
}

std::string delivery_script(const std::vector<std::pair<std::uint32_t, std::string>>& messages) {
  json::Json batch = json::Json::array();
  // The text goes in as a JSON string, not as parsed JSON, because deliver parses it itself:
  // channel 7 with the text {"a":1} becomes [7,"{\"a\":1}"].
  for (const auto& [id, text] : messages) batch.push_back({id, text});
  // The guard makes the script do nothing in a document where the page library was not defined,
  // instead of throwing.
  return "window.__corvinexShell&&window.__corvinexShell.deliver(" + json::dump(batch) + ");";
}

}  // namespace corvinex::shell::gtk::bridge
