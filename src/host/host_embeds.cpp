// Embedded web views: plain child windows laid over a rectangle of their owner's content, following it.
#include <cmath>
#include <limits>
#include <vector>

#include "host/host.hpp"

namespace corvinex::host {

namespace {

// The smaller (or larger) of two numbers, taking the other when one is not a number.
double smaller(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}
double larger(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

Host* host_state(shell::App& app) { return app.try_state<Host>(); }

// Builds a new embed over the owner; a window built before a later step failed is destroyed again, so no
// child window outlives its failed mount without a record.
Result<void> build_embed(shell::Window& owner, shell::App& app, const nav::Origin& origin,
                         const std::string& label, const url::Url& url, const Rect& rect) {
  const Content area = TRY(content(owner));
  const Placement at = placement(rect, area, true);
  const std::string parent = owner.label();
  auto settings = [&](shell::WindowSettings& s) {
    s.title = "Corvinex app";
    s.decorations = false;
    s.shadow = false;
    s.resizable = false;
    s.minimizable = false;
    s.maximizable = false;
    s.closable = false;
    s.visible = at.shown;
    s.focused = false;
    s.position = at.shown ? shell::LogicalPosition{area.x + at.left, area.y + at.top}
                          : shell::LogicalPosition{area.x, area.y};
    s.inner_size = at.shown ? shell::LogicalSize{at.width, at.height} : shell::LogicalSize{1, 1};
    s.parent = parent;
  };
  Result<std::shared_ptr<shell::Window>> built = plain_window(app, origin, label, url, settings);
  if (!built) {
    if (auto stray = app.get_window(label)) (void)stray->destroy();
    return fail(std::move(built).error());
  }
  if (Host* host = host_state(app)) {
    std::lock_guard lock(host->embeds_mutex);
    host->embeds[label] = Embed{parent, rect, true, url.href()};
  }
  (void)owner.set_focus();
  return ok();
}

}  // namespace

Result<void> check_embed_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || !std::all_of(id.begin(), id.end(), id_char)) return fail("Invalid embed id");
  return ok();
}

Result<void> check_bounds(const Rect& rect) {
  for (double value : {rect.x, rect.y, rect.width, rect.height}) {
    if (!std::isfinite(value) || std::fabs(value) > 16384) return fail("Invalid embed bounds");
  }
  if (rect.width < 0 || rect.height < 0) return fail("Invalid embed bounds");
  return ok();
}

std::string embed_label(std::string_view owner, std::string_view id) {
  return "embed-" + std::string(owner) + "-" + std::string(id);
}

Placement placement(const Rect& rect, const Content& content, bool wish) {
  Placement at;
  at.left = larger(rect.x, 0);
  at.width = smaller(rect.x + rect.width, content.width) - at.left;
  at.top = larger(rect.y, 0);
  at.height = smaller(rect.y + rect.height, content.height) - at.top;
  at.shown = at.width >= 1 && wish && at.height >= 1;
  return at;
}

std::int32_t physical(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(rounded);
}

Result<Content> content(shell::Window& window) {
  const double scale = TRY(window.scale_factor());
  const shell::PhysicalPosition position = TRY(window.inner_position());
  const shell::PhysicalSize size = TRY(window.inner_size());
  return Content{position.x / scale, position.y / scale, size.width / scale, size.height / scale};
}

Result<void> mount(shell::Window& owner, shell::App& app, const nav::Origin& origin, std::string_view id,
                   const url::Url& url, const Rect& rect) {
  const std::string label = embed_label(owner.label(), id);
  std::shared_ptr<shell::Window> existing = app.get_window(label);
  if (!existing) return build_embed(owner, app, origin, label, url, rect);
  Host* host = host_state(app);
  bool showing = false;
  if (host) {
    std::lock_guard lock(host->embeds_mutex);
    auto found = host->embeds.find(label);
    showing = found != host->embeds.end() && found->second.url == url.href();
  }
  if (!showing) TRY(existing->webview().load(url.href()));
  if (host) {
    std::lock_guard lock(host->embeds_mutex);
    auto found = host->embeds.find(label);
    if (found != host->embeds.end()) {
      found->second.rect = rect;
      found->second.visible = true;
      found->second.url = url.href();
    }
  }
  return place(owner, *existing, rect, true);
}

Result<void> place(shell::Window& owner, shell::Window& embed, const Rect& rect, bool visible) {
  const Content area = TRY(content(owner));
  const Placement at = placement(rect, area, visible);
  if (!at.shown) return embed.hide();
  const double scale = TRY(owner.scale_factor());
  TRY(embed.set_position({physical(scale * (area.x + at.left)), physical(scale * (area.y + at.top))}));
  TRY(embed.set_inner_size({at.width, at.height}));
  const Result<bool> showing = embed.is_visible();
  if (showing && showing.value()) return ok();
  TRY(embed.show());
  (void)owner.set_focus();
  return ok();
}

void destroy(shell::App& app, const std::string& label) {
  if (Host* host = host_state(app)) {
    std::lock_guard lock(host->embeds_mutex);
    host->embeds.erase(label);
  }
  if (auto window = app.get_window(label)) (void)window->destroy();
}

void close_embeds(shell::App& app, std::string_view owner_label) {
  std::vector<std::string> labels;
  if (Host* host = host_state(app)) {
    std::lock_guard lock(host->embeds_mutex);
    for (const auto& [label, embed] : host->embeds) {
      if (embed.owner == owner_label) labels.push_back(label);
    }
  }
  for (const auto& label : labels) destroy(app, label);
}

void follow(shell::App& app, std::string_view owner_label) {
  std::shared_ptr<shell::Window> owner_window = app.get_window(owner_label);
  Host* host = host_state(app);
  if (!owner_window || !host) return;
  std::vector<std::pair<std::string, Embed>> embeds;
  {
    std::lock_guard lock(host->embeds_mutex);
    for (const auto& [label, embed] : host->embeds) {
      if (embed.owner == owner_label) embeds.emplace_back(label, embed);
    }
  }
  for (const auto& [label, embed] : embeds) {
    if (auto window = app.get_window(label)) (void)place(*owner_window, *window, embed.rect, embed.visible);
  }
}

void forget(shell::App& app, const std::string& label) {
  if (Host* host = host_state(app)) {
    std::lock_guard lock(host->embeds_mutex);
    host->embeds.erase(label);
  }
}

void left_asked_page(shell::App& app, const std::string& label) {
  if (Host* host = host_state(app)) {
    std::lock_guard lock(host->embeds_mutex);
    auto found = host->embeds.find(label);
    if (found != host->embeds.end()) found->second.url.clear();
  }
}

std::string owner(shell::App& app, const std::string& label) {
  if (Host* host = host_state(app)) {
    std::lock_guard lock(host->embeds_mutex);
    auto found = host->embeds.find(label);
    if (found != host->embeds.end()) return found->second.owner;
  }
  return label;
}

bool close_requested(shell::App& app, const std::string& label) {
  std::string owner_label;
  {
    Host* host = host_state(app);
    if (!host) return false;
    std::lock_guard lock(host->embeds_mutex);
    auto found = host->embeds.find(label);
    if (found == host->embeds.end()) return false;
    owner_label = found->second.owner;
  }
  std::shared_ptr<shell::Window> owner_window = app.get_window(owner_label);
  if (!owner_window) return false;
  (void)owner_window->close();
  return true;
}

}  // namespace corvinex::host
