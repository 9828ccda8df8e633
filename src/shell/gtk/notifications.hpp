// Desktop notifications over the freedesktop notification service on the session bus, with action buttons,
// clicks reported as the action "tap", withdrawal by id, and the launcher badge count. Main thread only.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "shell/shell.hpp"

namespace corvinex::shell::gtk {

class Notifier {
 public:
  Notifier(std::string app_name, std::string desktop_id);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void set_action_types(std::vector<NotificationActionType> types);
  void set_handler(NotificationActionHandler handler);
  Result<void> show(const Notification& notification);
  void remove(const std::vector<std::int32_t>& ids);
  Result<void> set_badge(std::optional<std::int64_t> count);

  struct State;  // shared with the bus callbacks, which hold it weakly

 private:
  Result<GDBusConnection*> bus();
  std::shared_ptr<State> state_;
};

}  // namespace corvinex::shell::gtk
