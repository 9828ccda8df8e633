// The Local Agent window and what the application pushes into its page: chat updates and approval cards.
#include "agent/agent.hpp"
#include "host/media_install.hpp"
#include "service/nav.hpp"

namespace corvinex::agent {

// Keeps to one window labelled "agent": an open one is shown and focused, and nothing is built
// again.
Result<void> open(shell::App& app) {
  if (auto window = app.get_window("agent")) {
    TRY(window->show());
    return window->set_focus();
  }
  shell::WindowSettings settings;
  settings.label = "agent";
  settings.url = shell::local_page_url("/agent.html");
  settings.title = std::string(kWindowTitle);
  settings.inner_size = shell::LogicalSize{kWindowWidth, kWindowHeight};
  settings.on_navigation = [](const std::string& url) {
    return authorized("agent", url) ? shell::Navigation::Allow : shell::Navigation::Cancel;
  };
  settings.on_new_window = [](const std::string&) {};  // nothing is ever opened from this page
  // The application handle lives for the whole run, longer than any of its windows.
  settings.on_page_load = [&app](shell::PageLoad, const std::string&) { publish(app); };
  // The settings are moved away here, so the navigation, new-window and page-load hooks must all
  // be set before this call.
  auto window = TRY(app.build_window(std::move(settings)));
  return media::install(*window, app.state<nav::Origin>());
}

// Writes the alternative held as one flat object whose "kind" tells the page which other fields to
// expect. The last branch takes whatever is not named above it, so a new alternative needs its own
// branch before that one.
json::Json ChatUpdate::to_json() const {
  json::Json out = json::Json::object();
  std::visit(
      [&](const auto& update) {
        using T = std::decay_t<decltype(update)>;
        if constexpr (std::is_same_v<T, Started>) {
          out["kind"] = "started";
          out["initiative"] = update.initiative;
          out["vendor"] = update.vendor;
        } else if constexpr (std::is_same_v<T, Event>) {
          out["kind"] = "event";
          out["event"] = update.event.to_json();
        } else if constexpr (std::is_same_v<T, Approval>) {
          out["kind"] = "approval";
          out["card"] = update.card;
          out["action"] = update.action;
          out["state"] = update.state;
        } else {
          out["kind"] = "ended";
          // An end without a code still carries the field, as null.
          out["code"] = update.code ? json::Json(*update.code) : json::Json(nullptr);
        }
      },
      value);
  return out;
}

// Numbers start at 1, and the atomic add in approval_card gives different threads different ones.
std::atomic<std::uint64_t>& NEXT_CARD() {
  static std::atomic<std::uint64_t> next{1};
  return next;
}

std::optional<std::string> chat_script(std::string_view session, const ChatUpdate& update) {
  json::Json outer = json::Json::object();
  outer["session"] = std::string(session);
  outer["update"] = update.to_json();
  auto text = json::encode(outer);
  if (!text) return std::nullopt;
  // The "?." makes the call do nothing while the page has not defined renderChat.
  return "window.renderChat?.(" + script_json(std::move(*text)) + ")";
}

// Returns nothing, so a caller cannot tell an update that was dropped from one that was delivered.
void chat(shell::App& app, std::string_view session, const ChatUpdate& update) {
  auto window = app.get_window("agent");
  if (!window || !guard(*window)) return;
  auto script = chat_script(session, update);
  if (!script) return;
  (void)window->webview().evaluate_script(*script);  // best effort: never queued or retried
}

// Here `text` is a proposal id, which several sessions may share. The ids are copied out under the
// lock, so callers send their updates after it is released.
std::vector<std::string> sessions_for(shell::App& app, std::string_view text) {
  std::vector<std::string> ids;
  auto* sessions = app.try_state<Sessions>();
  if (!sessions) return ids;
  auto inner = sessions->inner.lock();
  if (!inner) return ids;
  for (const auto& [id, session] : (*inner)->sessions)
    if (session.proposal_id == text) ids.push_back(id);
  return ids;
}

std::optional<std::uint64_t> approval_card(shell::App& app, std::string_view text, std::string_view action) {
  auto ids = sessions_for(app, text);
  if (ids.empty()) return std::nullopt;
  // A number is taken only once a session is known to match, and all matching sessions show the
  // same one.
  std::uint64_t card = NEXT_CARD().fetch_add(1);
  std::string cleaned = transcript::card_action(action);
  for (const auto& id : ids) chat(app, id, {ChatUpdate::Approval{card, cleaned, "waiting"}});
  return card;
}

void approval_settled(shell::App& app, std::string_view text, std::uint64_t card, std::string_view action,
                      bool allowed) {
  // Cleaned in the same way as in approval_card, so the settled card carries the same text as the
  // waiting one. The sessions are looked up afresh, since some may have ended or begun in between.
  std::string cleaned = transcript::card_action(action);
  for (const auto& id : sessions_for(app, text))
    chat(app, id, {ChatUpdate::Approval{card, cleaned, allowed ? "allowed" : "denied"}});
}

}  // namespace corvinex::agent
