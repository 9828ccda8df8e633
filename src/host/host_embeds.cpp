// Embedded web views: plain child windows laid over a rectangle of their owner's content, following it.
#include <cmath>
#include <limits>
#include <utility>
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

// Runs `change` on the record of the embed `label`, when there is one, under the map lock.
template <class Change>
void change_record(shell::App& app, const std::string& label, Change&& change) {
  Host* host = host_state(app);
  if (!host) return;
  std::lock_guard lock(host->embeds_mutex);
  auto found = host->embeds.find(label);
  if (found != host->embeds.end()) change(found->second);
}

// The embed window's page-load reports (main thread) settle the load the host asked for.
void page_loaded(EmbedPage& page, shell::PageLoad event, const std::string& url) {
  if (page.pending.empty()) return;
  if (!page.started) {
    // Until its own start, reports are of the loads it replaces (the first blank page, or the page before):
    // their end is not its end.
    page.started = event == shell::PageLoad::Started && url == page.pending;
    return;
  }
  // Its end, wherever it was redirected, or a link the page followed since: the address tells from now on.
  if (event == shell::PageLoad::Finished || url != page.pending) page = EmbedPage{};
}

// Whether a mount at `url` loads it, given what the host knows of the page and the web view's address.
bool needs_load(const EmbedPage& page, const Result<std::string>& shown, const std::string& url) {
  if (page.left) return true;
  // The address may still be an older page's while a load the host asked for is under way.
  if (!page.pending.empty()) return page.pending != url;
  return !shown || shown.value() != url;
}

// Builds a new embed over the owner. Its record is there before its first load is asked, so that none of
// that load's reports goes unseen; a failed mount leaves neither record nor window.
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
    s.on_page_load = [&app, label](shell::PageLoad event, const std::string& loaded) {
      change_record(app, label, [&](Embed& embed) { page_loaded(embed.page, event, loaded); });
    };
  };
  if (Host* host = host_state(app)) {
    std::lock_guard lock(host->embeds_mutex);
    host->embeds[label] = Embed{parent, rect, true, EmbedPage{.pending = url.href()}};
  }
  Result<std::shared_ptr<shell::Window>> built = plain_window(app, origin, label, url, settings);
  if (!built) {
    destroy(app, label);
    return fail(std::move(built).error());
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
  const std::string href = url.href();
  const Result<std::string> shown = existing->webview().url();
  // Without a record, the address alone decides. The load is marked pending before it is asked, so that
  // its reports, which may come before the load call returns, find it.
  bool load = !shown || shown.value() != href;
  const EmbedPage asked{.pending = href};
  EmbedPage before;
  change_record(app, label, [&](Embed& embed) {
    load = needs_load(embed.page, shown, href);
    if (load) before = std::exchange(embed.page, asked);
  });
  if (load) {
    Result<void> loaded = existing->webview().load(href);
    if (!loaded) {
      // Nothing was asked: the next mount decides from what was under way before.
      change_record(app, label, [&](Embed& embed) {
        if (embed.page == asked) embed.page = std::move(before);
      });
      return loaded;
    }
  }
  change_record(app, label, [&](Embed& embed) {
    embed.rect = rect;
    embed.visible = true;
  });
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
  change_record(app, label, [](Embed& embed) {
    embed.page = EmbedPage{};
    embed.page.left = true;
  });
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
