/*
 * Shows desktop notifications over the session bus and translates between the program's ids and
 * those the service hands out. The connection is opened when show or set_badge first needs it, and
 * the signal subscriptions are made along with it. show sends its request without waiting; the
 * reply fills two id maps, which clicks, closings, replacements and withdrawals then consult. The
 * bus callbacks share this state with the notifier but do not keep it alive. Nothing is locked, so
 * calls and callbacks have to run on the same thread.
 */
#include "shell/gtk/notifications.hpp"

#include "base/log.hpp"

namespace corvinex::shell::gtk {

namespace {
// Serves as both the bus name and the interface name in the calls below.
constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";
constexpr const char* UNAVAILABLE = "Notifications are unavailable";
}  // namespace

struct Notifier::State {
  std::string app_name;
  std::string desktop_id;
  GDBusConnection* bus = nullptr;
  guint action_signal = 0;
  guint closed_signal = 0;
  std::vector<NotificationActionType> types;
  NotificationActionHandler handler;
  // If our id 7 is shown as the service's 42, this map holds 7 -> 42 and `our_ids` holds 42 -> 7.
  // Clicks and closings arrive with the service's id, replacements and withdrawals start from
  // ours.
  std::map<std::int32_t, std::uint32_t> server_ids;  // our id -> the service's id
  std::map<std::uint32_t, std::int32_t> our_ids;
  std::set<std::int32_t> withdrawn_early;  // removed before the service answered with its id

  // Forgets one id of the service in both directions. Suppose 7 was first 42 and was later shown
  // as 43: when 42 closes, the comparison keeps the newer 7 -> 43 in place and only 42 -> 7 goes.
  void forget_server_id(std::uint32_t server) {
    auto found = our_ids.find(server);
    if (found == our_ids.end()) return;
    auto ours = server_ids.find(found->second);
    if (ours != server_ids.end() && ours->second == server) server_ids.erase(ours);
    our_ids.erase(found);
  }
};

// Callbacks hold the state weakly: an answer that arrives after the notifier is gone is dropped.
using WeakState = std::weak_ptr<Notifier::State>;

Notifier::Notifier(std::string app_name, std::string desktop_id) : state_(std::make_shared<State>()) {
  state_->app_name = std::move(app_name);
  state_->desktop_id = std::move(desktop_id);
}

// Without a connection there are no subscriptions to undo. Unsubscribing also leads to the release
// of the weak pointers handed to the callbacks, and it needs the connection, so that is given up
// last.
Notifier::~Notifier() {
  if (!state_->bus) return;
  g_dbus_connection_signal_unsubscribe(state_->bus, state_->action_signal);
  g_dbus_connection_signal_unsubscribe(state_->bus, state_->closed_signal);
  g_object_unref(state_->bus);
}

// Opens the connection once, blocking while it does so. A failure leaves `bus` null, so the next
// call tries again. The pointer returned is borrowed: the state keeps the reference.
Result<GDBusConnection*> Notifier::bus() {
  if (state_->bus) return state_->bus;
  GError* error = nullptr;
  state_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!state_->bus) {
    log::diag(std::string("no session bus for notifications: ") + (error ? error->message : "unknown"));
    g_clear_error(&error);
    return fail(UNAVAILABLE);
  }
  auto signal = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                   GVariant* parameters, gpointer data) {
    auto state = static_cast<WeakState*>(data)->lock();
    if (!state) return;
    // The type is checked before unpacking because g_variant_get requires the format to match the
    // value.
    if (g_strcmp0(name, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 server = 0;
      const gchar* key = nullptr;
      // "&s" borrows the text from `parameters`, so it is not freed and must be copied to outlast
      // the callback.
      g_variant_get(parameters, "(u&s)", &server, &key);
      // An id that no reply has given this notifier is ignored.
      auto found = state->our_ids.find(server);
      if (found == state->our_ids.end() || !state->handler) return;
      std::string action = g_strcmp0(key, "default") == 0 ? "tap" : key;
      // The caller is GLib, which is C code, so no exception may leave this callback.
      try {
        state->handler(action, found->second);
      } catch (...) {
        log::diag("notification action handler failed");
      }
    } else if (g_strcmp0(name, "NotificationClosed") == 0 &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 server = 0, reason = 0;
      g_variant_get(parameters, "(uu)", &server, &reason);
      state->forget_server_id(server);
    }
  };
  auto free_weak = [](gpointer data) { delete static_cast<WeakState*>(data); };
  // Each subscription gets a weak pointer of its own, since each one frees its data separately.
  state_->action_signal =
      g_dbus_connection_signal_subscribe(state_->bus, nullptr, SERVICE, "ActionInvoked", PATH, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, signal, new WeakState(state_), free_weak);
  state_->closed_signal =
      g_dbus_connection_signal_subscribe(state_->bus, nullptr, SERVICE, "NotificationClosed", PATH, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, signal, new WeakState(state_), free_weak);
  return state_->bus;
}

// Read when a notification is shown, so a change affects later ones only.
void Notifier::set_action_types(std::vector<NotificationActionType> types) {
  state_->types = std::move(types);
}

void Notifier::set_handler(NotificationActionHandler handler) {
  state_->handler = std::move(handler);
}

// Success means the request was sent, not that anything appeared: a refusal by the service comes
// later and is only logged.
Result<void> Notifier::show(const Notification& notification) {
  auto* connection = TRY(bus());
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // A click on the notification itself is the "default" action.
  g_variant_builder_add(&actions, "s", "default");
  // The list is flat, each id followed by its label. An action "reply" titled "Reply" makes it
  // "default", "", "reply", "Reply".
  g_variant_builder_add(&actions, "s", "");
  for (const auto& type : state_->types) {
    // A type with an empty id is never matched, so a notification that names no type gets only the
    // default action.
    if (type.id != notification.action_type_id || type.id.empty()) continue;
    for (const auto& action : type.actions) {
      g_variant_builder_add(&actions, "s", action.id.c_str());
      g_variant_builder_add(&actions, "s", action.title.c_str());
    }
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(state_->desktop_id.c_str()));
  // Showing an id again replaces the notification on screen: with 7 -> 42 recorded, 42 is sent. 0
  // asks for a new one.
  auto replaces = state_->server_ids.find(notification.id);
  std::uint32_t replaces_id = replaces == state_->server_ids.end() ? 0 : replaces->second;
  // Showing an id again cancels an earlier withdrawal; otherwise the reply below would close the
  // new notification at once.
  state_->withdrawn_early.erase(notification.id);
  struct Pending {
    WeakState state;
    std::int32_t id;
  };
  g_dbus_connection_call(
      connection, SERVICE, PATH, SERVICE, "Notify",
      g_variant_new("(susssasa{sv}i)", state_->app_name.c_str(), replaces_id, "",
                    notification.title.value_or("").c_str(), notification.body.value_or("").c_str(), &actions,
                    &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes ownership first, so every return below frees the request's data.
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
          log::diag(std::string("notification not shown: ") + (error ? error->message : "unknown"));
          g_clear_error(&error);
          return;
        }
        guint32 server = 0;
        g_variant_get(reply, "(u)", &server);
        g_variant_unref(reply);
        auto state = pending->state.lock();
        if (!state) return;
        // The notification was withdrawn while its id was still unknown. Now that the id is here
        // it is closed at once and never enters the maps.
        if (state->withdrawn_early.erase(pending->id)) {
          g_dbus_connection_call(G_DBUS_CONNECTION(source), SERVICE, PATH, SERVICE, "CloseNotification",
                                 g_variant_new("(u)", server), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                 nullptr, nullptr);
          return;
        }
        state->server_ids[pending->id] = server;
        state->our_ids[server] = pending->id;
      },
      new Pending{state_, notification.id});
  return ok();
}

void Notifier::remove(const std::vector<std::int32_t>& ids) {
  if (!state_->bus) return;  // nothing was ever shown
  for (auto id : ids) {
    auto found = state_->server_ids.find(id);
    if (found == state_->server_ids.end()) {
      // Without the service's id there is nothing to close yet. The id waits here until a reply
      // for it arrives or show uses it again.
      state_->withdrawn_early.insert(id);
      continue;
    }
    g_dbus_connection_call(state_->bus, SERVICE, PATH, SERVICE, "CloseNotification",
                           g_variant_new("(u)", found->second), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
    // The id is passed by value, so the call may erase the very entry it was read from.
    state_->forget_server_id(found->second);
  }
}

Result<void> Notifier::set_badge(std::optional<std::int64_t> count) {
  auto* connection = TRY(bus());
  // The launcher-entry signal that docks and panels read for a badge on the application's icon.
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  // No count hides the badge and sends 0 as a filler, while an explicit 0 is sent as a visible
  // count.
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  std::string uri = "application://" + state_->desktop_id + ".desktop";
  GError* error = nullptr;
  // Sent without a destination, so it goes to whoever listens. Success does not tell whether a
  // dock picked it up.
  if (!g_dbus_connection_emit_signal(connection, nullptr, "/io/corvinex/pintel/launcher",
                                     "com.canonical.Unity.LauncherEntry", "Update",
                                     g_variant_new("(sa{sv})", uri.c_str(), &properties), &error)) {
    g_clear_error(&error);
    return fail(UNAVAILABLE);
  }
  return ok();
}

}  // namespace corvinex::shell::gtk
