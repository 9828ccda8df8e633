#include "terminal/terminal_pump.hpp"

#include <poll.h>

#include <array>
#include <csignal>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>

#include "base/log.hpp"
#include "base/unicode.hpp"

namespace corvinex::terminal {
namespace {

constexpr std::size_t kTail = 4096;
constexpr std::size_t kPrompts = 8;
constexpr std::size_t kContext = 48;
constexpr std::size_t kQuiet = 31;  // alphanumeric characters of other output that forget the prompts
constexpr auto kPromptMemory = std::chrono::seconds(60);
constexpr auto kRaiseEvery = std::chrono::seconds(10);
constexpr auto kNoticeWindow = std::chrono::seconds(60);
constexpr std::size_t kNoticesPerWindow = 6;

constexpr std::string_view kTrustYes = "yes,itrustthisfolder";
constexpr std::string_view kTrustAsk = "doyoutrustthefilesinthisfolder";
constexpr std::string_view kPermission = "doyouwantto";
constexpr std::string_view kFirstYes = "1.yes";

bool introduces_string(char32_t c) { return c == U'P' || c == U'X' || c == U']' || c == U'^' || c == U'_'; }

// Drops escape sequences, white space and control characters, and lower-cases the rest.
std::string normalise(std::string_view chunk) {
  std::u32string text = unicode::decode(chunk);
  std::string out;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = text[i];
    if (c == 0x1B) {
      if (i + 1 >= n) break;
      char32_t next = text[i + 1];
      std::size_t j = i + 2;
      if (next == U'[') {
        while (j < n && !(text[j] >= 0x40 && text[j] <= 0x7E)) ++j;
      } else if (introduces_string(next)) {
        while (j < n && text[j] != 0x07 && !(text[j] == 0x1B && j + 1 < n && text[j + 1] == U'\\')) ++j;
        if (j < n && text[j] == 0x1B) ++j;  // the backslash of ESC "\"
      } else {
        j = i + 1;
      }
      i = j;  // past the sequence's last character (or the cut)
      continue;
    }
    if (unicode::is_white_space(c) || unicode::is_control(c)) continue;
    out += unicode::to_lower(c);
  }
  return out;
}

std::u32string alphanumerics(std::string_view text) {
  std::u32string out;
  for (char32_t c : unicode::decode(text)) {
    if (unicode::is_alphanumeric(c)) out.push_back(c);
  }
  return out;
}

std::size_t rfind_or_npos(std::string_view text, std::string_view needle) { return text.rfind(needle); }

}  // namespace

PromptKey PromptKey::of(PromptKind kind, std::string_view tail, std::size_t start, std::size_t end) {
  PromptKey key;
  key.kind = kind;
  key.text = unicode::encode(alphanumerics(tail.substr(start, end - start)));
  if (kind == PromptKind::Permission) {
    std::u32string before = alphanumerics(tail.substr(0, start));
    if (before.size() > kContext) before.erase(0, before.size() - kContext);
    key.context = unicode::encode(before);
  }
  return key;
}

std::optional<PromptKind> Watch::feed(std::string_view chunk, Instant now) {
  tail_ += normalise(chunk);
  if (tail_.size() > kTail) {
    std::size_t cut = tail_.size() - kTail;
    while (cut < tail_.size() && (static_cast<unsigned char>(tail_[cut]) & 0xC0) == 0x80) ++cut;
    tail_.erase(0, cut);
  }
  std::string_view tail = tail_;
  std::size_t yes = rfind_or_npos(tail, kTrustYes);
  std::size_t ask = rfind_or_npos(tail, kTrustAsk);
  std::optional<std::size_t> trust;
  if (yes != std::string_view::npos) trust = yes;
  if (ask != std::string_view::npos && (!trust || ask > *trust)) trust = ask;
  std::optional<std::size_t> permission;
  std::size_t p = rfind_or_npos(tail, kPermission);
  if (p != std::string_view::npos && tail.find(kFirstYes, p) != std::string_view::npos) permission = p;

  if (!trust && !permission) {
    if (alphanumerics(tail).size() > kQuiet) prompts_.clear();
    return std::nullopt;
  }
  PromptKey key;
  if (permission && (!trust || *permission > *trust)) {
    std::size_t end = tail.find(kFirstYes, *permission) + kFirstYes.size();
    key = PromptKey::of(PromptKind::Permission, tail, *permission, end);
  } else {
    // The later-starting phrase (the two never start at the same place: they differ in their first letter).
    std::size_t length = *trust == ask ? kTrustAsk.size() : kTrustYes.size();
    key = PromptKey::of(PromptKind::Trust, tail, *trust, *trust + length);
  }
  tail_.clear();
  std::erase_if(prompts_, [&](const auto& entry) { return now - entry.second >= kPromptMemory; });
  for (const auto& [seen, when] : prompts_) {
    if (seen.kind == key.kind && seen.text == key.text &&
        (seen.context.ends_with(key.context) || key.context.ends_with(seen.context))) {
      return std::nullopt;
    }
  }
  if (prompts_.size() >= kPrompts) prompts_.pop_front();
  prompts_.emplace_back(std::move(key), now);
  return prompts_.back().first.kind;
}

std::pair<bool, bool> Limits::take(Instant now) {
  bool raise = !last_raise || now - *last_raise >= kRaiseEvery;
  if (raise) last_raise = now;
  while (!notices.empty() && now - notices.front() >= kNoticeWindow) notices.pop_front();
  bool notify = notices.size() < kNoticesPerWindow;
  if (notify) notices.push_back(now);
  return {raise, notify};
}

Guarded<Limits>& LIMITS() {
  static Guarded<Limits> limits("Terminal state unavailable");
  return limits;
}

void needs_you(shell::App& app, const std::string& id, const std::string& headline, PromptKind kind,
               bool attached) {
  std::string label;
  {
    auto registry = terminals(app);
    if (!registry) return;
    auto inner = registry->inner.lock();
    if (!inner) return;
    auto found = (**inner).entries.find(id);
    if (found == (**inner).entries.end()) return;
    label = found->second.label;
  }
  std::shared_ptr<shell::Window> window = app.get_window(label);
  if (attached && window) {
    auto visible = window->is_visible();
    auto minimized = window->is_minimized();
    auto focused = window->is_focused();
    if (visible && minimized && focused && *visible && !*minimized && *focused) return;
  }
  bool raise = false;
  bool notify = false;
  {
    auto limits = LIMITS().lock();
    if (!limits) return;
    std::tie(raise, notify) = (**limits).take(std::chrono::steady_clock::now());
  }
  if (raise && window) {
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
  }
  if (!notify) return;
  auto* attention = app.try_state<Attention>();
  if (!attention || !attention->callback) return;
  std::string body = kind == PromptKind::Trust ? "It is asking whether to trust this folder."
                                               : "It is asking for permission to go on.";
  attention->callback(app, label, headline, body);
}

// ---- The threads

namespace {

// The reader's end, as the waiter learns it.
struct ReaderEnd {
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;

  void set() {
    std::lock_guard lock(mutex);
    ended = true;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [this] { return ended; });
  }
};

// Keeps the registry's count of live terminal threads.
struct Alive {
  std::shared_ptr<Terminals> registry;
  explicit Alive(std::shared_ptr<Terminals> r) : registry(std::move(r)) {
    if (registry) registry->thread_started();
  }
  Alive(Alive&& other) noexcept : registry(std::move(other.registry)) {}
  Alive(const Alive&) = delete;
  ~Alive() {
    if (registry) registry->thread_ended();
  }
};

// Before the next read, while the page of the terminal's channel leaves more than kUnrunBound bytes unrun:
// waits, holding no lock, until it runs them, the page goes, another page attaches or the terminal ends. The
// CLI meanwhile blocks in its write, as on any terminal nobody reads. True when the page has not run all it
// was sent yet.
bool wait_for_page(const SharedOutput& output) {
  constexpr auto kCheck = std::chrono::milliseconds(100);
  for (;;) {
    std::optional<shell::Channel> channel;
    {
      auto held = output->lock();
      if (!held || (**held).end) return false;
      channel = (**held).channel;
    }
    if (!channel || channel->wait_room(0, std::chrono::milliseconds(0))) return false;
    if (channel->wait_room(kUnrunBound, kCheck)) return true;
  }
}

// Whether a read of `fd` would return at once.
bool readable_now(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

void read_loop(shell::App* app, const std::string& id, PtyReader& reader, const SharedOutput& output,
               const std::optional<std::string>& headline) {
  std::array<char, kChunkBytes> buffer{};
  std::size_t filled = 0;  // bytes of `buffer` read and not handed on yet
  std::optional<Watch> watch;
  if (headline) watch.emplace();
  for (;;) {
    const bool behind = wait_for_page(output);
    std::size_t n = reader.read(std::span(buffer).subspan(filled));
    filled += n;
    // While the page has not run what it was sent, output that is already there joins this chunk, up to the
    // chunk's bound: a page that is behind gets fewer, larger frames of the same bytes.
    if (n != 0 && behind && filled < buffer.size() && readable_now(reader.fd())) continue;
    if (filled == 0) break;
    std::string_view chunk(buffer.data(), filled);
    filled = 0;
    bool attached = true;
    if (auto held = output->lock()) {
      if ((**held).end) break;
      (**held).push(chunk);
      attached = (**held).channel.has_value();
    }
    if (watch) {
      if (auto kind = watch->feed(chunk, std::chrono::steady_clock::now()))
        needs_you(*app, id, *headline, *kind, attached);
    }
    if (n == 0) break;
  }
}

struct Status {
  std::optional<std::uint32_t> code;
  std::optional<std::string> signal;
};

Status status_of(const std::optional<proc::ExitStatus>& status) {
  if (!status) return {};
  Status out;
  if (status->code) out.code = static_cast<std::uint32_t>(*status->code);
  if (status->signal) out.signal = status->signal_name();
  return out;
}

void wait_loop(const std::shared_ptr<Terminals>& registry, const std::string& id, proc::Child& child,
               const SharedOutput& output, const SharedProcs& procs, ReaderEnd& reader_end) {
  // The opener still holds the registry lock while it starts this thread; the copy waits for it.
  Timings timings;
  if (registry) {
    if (auto inner = registry->inner.lock()) timings = (**inner).timings;
  }
  std::optional<proc::ExitStatus> status;
  for (bool running = true; running;) {
    {
      auto tracker = procs->lock();
      if (!tracker) {
        auto waited = child.wait();
        if (waited) status = *waited;
        break;
      }
      // Whether the CLI has ended is read before the scan and it is reaped only after: an ended but unreaped
      // leader keeps its id, so the processes it started just before ending are still found by its group and
      // session, never those of a process that reuses the id.
      pollfd ended{child.pidfd(), POLLIN, 0};
      bool has_ended = ::poll(&ended, 1, 0) != 0;
      (**tracker).track();
      if (has_ended) {
        auto polled = child.try_wait();
        running = polled && !*polled;
        if (!running) {
          (**tracker).exited = true;
          if (polled) status = **polled;
        }
      }
    }
    if (running) std::this_thread::sleep_for(timings.poll);
  }

  std::unique_ptr<Terminal> taken;
  if (registry) {
    if (auto inner = registry->inner.lock()) {
      auto node = (**inner).entries.extract(id);
      if (node && node.mapped().terminal) {
        taken = std::move(node.mapped().terminal);
        ++(**inner).exiting;
      } else if (node) {
        (**inner).entries.insert(std::move(node));  // a pending entry of this id is not ours
      }
    }
  }
  hang_up(*procs);
  if (!reader_end.wait(timings.reader_grace)) {
    kill(*procs);
    reader_end.wait(timings.kill_grace);
  }
  Status ended = status_of(status);
  if (auto held = output->lock()) (**held).finish(ended.code, ended.signal, "exited");
  if (taken) {
    auto inner = registry->inner.lock();
    if (!inner) return;  // the terminal is dropped here
    --(**inner).exiting;
    (**inner).stopped(std::move(taken), "exited", false);
  }
}

}  // namespace

bool pump(shell::App& app, const std::string& id, PtyReader reader, std::shared_ptr<proc::Child> child,
          SharedOutput output, SharedProcs procs, std::optional<std::string> headline) {
  auto registry = terminals(app);
  auto reader_end = std::make_shared<ReaderEnd>();
  try {
    std::thread([alive = Alive(registry), registry, id, child, output, procs, reader_end] {
      wait_loop(registry, id, *child, output, procs, *reader_end);
    }).detach();
  } catch (...) {
    // Nobody would notice the end: stop the tree now and tell the page the terminal is over.
    log::diag("cannot start a terminal waiter thread");
    kill(*procs);
    (void)child->kill(SIGKILL);
    if (auto held = output->lock()) (**held).finish(std::nullopt, std::nullopt, "exited");
    return false;
  }
  try {
    auto shared_reader = std::make_shared<PtyReader>(std::move(reader));
    std::thread([alive = Alive(registry), app = &app, id, shared_reader, output, reader_end,
                 headline = std::move(headline)] {
      read_loop(app, id, *shared_reader, output, headline);
      reader_end->set();
    }).detach();
  } catch (...) {
    // The waiter sees the end the kill brings and reports it.
    log::diag("cannot start a terminal reader thread");
    reader_end->set();
    kill(*procs);
    (void)child->kill(SIGKILL);
  }
  return true;
}

}  // namespace corvinex::terminal
