/*
 * Carries a page command from permission check to its single answer, and holds the menu, channel
 * id and shared state helpers that do not depend on a platform. deliver_command asks the current
 * authority first, then runs the handler, and turns a refusal, an exception or an unhandled
 * command into a rejection through the call's Resolver. Copies of a Resolver share one State, so
 * whichever answers first wins. The authority and the registered states each have their own mutex,
 * held only to read or change them.
 */
#include "shell/shell.hpp"

#include <charconv>
#include <cstdlib>
#include <exception>

#include "base/log.hpp"

namespace corvinex::shell {

// The path is appended as it stands, so it must bring its own leading slash.
std::string local_page_url(std::string_view path) {
  return std::string(LOCAL_SCHEME) + "://" + std::string(LOCAL_HOST) + std::string(path);
}

std::string unknown_command_message(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

// ---------------------------------------------------------------------------------------------------------
// Resolver

struct Resolver::State {
  std::mutex mutex;
  Deliver deliver;  // emptied by the first answer

  explicit State(Deliver d) : deliver(std::move(d)) {}
  // Runs when the last Resolver copy goes, so no other thread can hold this state and the lock is
  // not needed.
  ~State() {
    // The page must never wait forever on a call that every holder forgot.
    if (deliver) send(std::move(deliver), fail("Command was dropped without an answer"));
  }

  // Swallows whatever the callback throws: this also runs from the destructor, where an escaping
  // exception would end the process.
  static void send(Deliver deliver, Answer answer) {
    try {
      deliver(std::move(answer));
    } catch (const std::exception& e) {
      log::diag(std::string("command answer could not be delivered: ") + e.what());
    } catch (...) {
      log::diag("command answer could not be delivered");
    }
  }
};

Resolver::Resolver(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

bool Resolver::answer(Answer answer) const {
  Deliver deliver;
  {
    // The check and the taking of the callback share one lock, so of two threads answering at once
    // just one gets it and the other returns false.
    std::lock_guard lock(state_->mutex);
    if (!state_->deliver) return false;
    deliver = std::move(state_->deliver);
    // A moved-from std::function has an unspecified value; the explicit null is what marks the
    // call as answered.
    state_->deliver = nullptr;
  }
  // Called after the lock is released, so a callback that asks answered() on the same resolver
  // does not deadlock.
  State::send(std::move(deliver), std::move(answer));
  return true;
}

bool Resolver::resolve(json::Ordered value) const { return answer(Answer(std::move(value))); }

bool Resolver::reject(std::string message) const { return answer(fail(std::move(message))); }

bool Resolver::answered() const {
  std::lock_guard lock(state_->mutex);
  return !state_->deliver;
}

// ---------------------------------------------------------------------------------------------------------
// Channel

std::optional<std::uint32_t> Channel::parse_id(const json::Json& value) {
  static constexpr std::string_view prefix = "__CHANNEL__:";
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  if (!text.starts_with(prefix)) return std::nullopt;
  std::string_view digits = text.substr(prefix.size());
  // from_chars takes no plus sign, so one is dropped here: "__CHANNEL__:+7" gives 7, while "++7"
  // fails the digit check below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t id = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Digits alone can still overflow: 4294967296 is one above the 32-bit maximum and gives no id.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

// ---------------------------------------------------------------------------------------------------------
// Menus

MenuItem MenuItem::item(std::string id, std::string title, std::string accelerator) {
  MenuItem m;
  m.kind = Kind::Item;
  m.id = std::move(id);
  m.title = std::move(title);
  m.accelerator = std::move(accelerator);
  return m;
}

MenuItem MenuItem::check(std::string id, std::string title, bool checked) {
  MenuItem m;
  m.kind = Kind::Check;
  m.id = std::move(id);
  m.title = std::move(title);
  m.checked = checked;
  return m;
}

MenuItem MenuItem::separator() {
  MenuItem m;
  m.kind = Kind::Separator;
  return m;
}

MenuItem MenuItem::submenu(std::string id, std::string title, std::vector<MenuItem> items) {
  MenuItem m;
  m.kind = Kind::Submenu;
  m.id = std::move(id);
  m.title = std::move(title);
  m.items = std::move(items);
  return m;
}

MenuItem MenuItem::predefined_item(std::string which, std::string title) {
  MenuItem m;
  m.kind = Kind::Predefined;
  m.predefined = std::move(which);
  m.title = std::move(title);
  return m;
}

namespace {
// One search for the const and the mutable menu.
template <typename Items>
auto find_in(Items& items, std::string_view id) -> decltype(&items.front()) {
  for (auto& item : items) {
    if (!item.id.empty() && item.id == id && item.kind != MenuItem::Kind::Separator) return &item;
    if (item.kind == MenuItem::Kind::Submenu)
      if (auto found = find_in(item.items, id)) return found;
  }
  return nullptr;
}
}  // namespace

MenuItem* find_menu_item(Menu& menu, std::string_view id) { return find_in(menu.items, id); }
const MenuItem* find_menu_item(const Menu& menu, std::string_view id) { return find_in(menu.items, id); }

// ---------------------------------------------------------------------------------------------------------
// App

App::App() = default;
App::~App() = default;

bool App::manage_any(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(states_mutex_);
  // emplace keeps an existing entry: a second state of the same type is not stored and the result
  // is false.
  return states_.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> App::state_any(std::type_index type) const {
  std::lock_guard lock(states_mutex_);
  auto found = states_.find(type);
  return found == states_.end() ? nullptr : found->second;
}

void App::missing_state(const char* type) {
  log::diag(std::string("state requested before it was registered: ") + type);
  std::abort();
}

void App::set_authority(std::shared_ptr<acl::Authority> authority) {
  std::lock_guard lock(authority_mutex_);
  authority_ = std::move(authority);
}

Result<void> App::add_capability(std::string_view record_json) {
  std::shared_ptr<acl::Authority> authority;
  {
    std::lock_guard lock(authority_mutex_);
    // The shared_ptr copy keeps this authority alive after the lock is dropped, even if
    // set_authority replaces it meanwhile.
    authority = authority_;
  }
  if (!authority) return fail("No permission list to add a record to");
  return authority->add_record(record_json);
}

void App::deliver_command(const Invoke& invoke, const CommandHandler& handler) {
  std::shared_ptr<acl::Authority> authority;
  {
    std::lock_guard lock(authority_mutex_);
    authority = authority_;
  }
  const std::string label = invoke.window ? invoke.window->label() : std::string();
  // Without an authority every command is refused.
  Result<void> admitted = authority ? authority->check(invoke.command, label, label, invoke.url)
                                    : Result<void>(fail(acl::refusal(invoke.command)));
  if (!admitted) {
    invoke.resolver.reject(std::move(admitted).error());
    return;
  }
  bool handled = false;
  if (handler) {
    try {
      handled = handler(invoke);
    } catch (const std::exception& e) {
      log::diag(std::string("command handler failed: ") + e.what());
      // If the handler had answered before it threw, this reject returns false and the first
      // answer stands.
      invoke.resolver.reject("Command " + invoke.command + " failed");
      return;
    } catch (...) {
      invoke.resolver.reject("Command " + invoke.command + " failed");
      return;
    }
  }
  // Reached with false also when no handler is set. A handler that will answer later must return
  // true, or the call is rejected here.
  if (!handled) invoke.resolver.reject(unknown_command_message(invoke.command));
}

}  // namespace corvinex::shell
