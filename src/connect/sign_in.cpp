/*
 * Runs a vendor CLI's browser sign-in on a pseudo-terminal, reports its course to the vendor's
 * card, and stores or removes API keys. connect_agent takes a run number, spawns the CLI and
 * leaves two background jobs: one bounds its lifetime, the other searches its output for the URL,
 * reaps it and reports the end. Both share the LoginChild, whose mutex guards killing and reaping;
 * the lock on Connections::inner guards cards, run numbers and children. The two locks are not
 * nested here. Events of a run carry its number, which tells it from a newer one.
 */
#include "connect/sign_in.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/unicode.hpp"
#include "cli/cli_path.hpp"
#include "cli/cli_start.hpp"
#include "cli/vendor_cli.hpp"
#include "connect/claude_trust.hpp"
#include "connect/lookup.hpp"
#include "connect/version_gate.hpp"
#include "grants/grants.hpp"
#include "shell/agent_caller.hpp"
#include "url/url.hpp"

namespace corvinex::connect {
namespace {

namespace fs = std::filesystem;

// The output kept for the URL search: cut back to its tail once it grows past the limit.
constexpr std::size_t kWindowLimit = 16384;
constexpr std::size_t kWindowKeep = 4096;
constexpr std::size_t kChunk = 4096;

// Wide enough that no CLI wraps its sign-in URL onto a second line.
constexpr terminal::PtySize kSignInTerminal{24, 4000, 0, 0};

// Passed on only when set. pty_command adds PATH and, for Claude, the configuration folder if
// there is one.
constexpr const char* kCopiedVariables[] = {"HOME",   "USER", "LOGNAME", "LANG",
                                            "LC_ALL", "TERM", "SHELL",   "TMPDIR"};

// An unset, empty or relative TMPDIR gives "/tmp", since the result becomes the CLI's working
// folder.
std::string temp_folder() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp == '/') return tmp;
  return "/tmp";
}

// The text without terminal control sequences.
std::u32string without_controls(std::u32string_view in) {
  std::u32string out;
  std::size_t i = 0;
  while (i < in.size()) {
    if (in[i] != 27) {
      out.push_back(in[i++]);
      continue;
    }
    // An escape character at the very end is dropped for now; read_output keeps the raw text, so
    // the sequence is read whole once the rest has arrived.
    if (i + 1 >= in.size()) break;
    char32_t kind = in[i + 1];
    i += 2;
    // Skips up to and including the final byte, 64 to 126: in ESC [ 3 1 m the digits are passed
    // over and "m" (109) ends it.
    if (kind == U'[') {
      while (i < in.size()) {
        char32_t c = in[i++];
        if (c >= 64 && c <= 126) break;
      }
    } else if (kind == U']') {
      while (i < in.size()) {
        if (in[i] == 7) {
          ++i;
          break;
        }
        if (in[i] == 27 && i + 1 < in.size() && in[i + 1] == U'\\') {
          i += 2;
          break;
        }
        ++i;
      }
    }
  }
  return out;
}

bool opens_candidate(char32_t c) {
  return unicode::is_white_space(c) || c == U'"' || c == U'\'' || c == U'(' || c == U'<' || c == U'`';
}

bool ends_candidate(char32_t c) {
  return unicode::is_white_space(c) || c == U'"' || c == U'\'' || c == U'<' || c == U'>' || c == U'`';
}

// Keeps the tail of the output once it has grown past the limit, starting at a character boundary.
void cut_window(std::string& window) {
  if (window.size() <= kWindowLimit) return;
  // With 20000 bytes the cut starts at 15904 and moves forward over UTF-8 continuation bytes, so
  // slightly fewer than 4096 bytes may remain.
  std::size_t from = window.size() - kWindowKeep;
  while (from < window.size() && (static_cast<unsigned char>(window[from]) & 0xC0) == 0x80) ++from;
  window.erase(0, from);
}

// Returns early when the CLI exits. At the time limit it only kills: read_output then notices the
// end, reaps the CLI and reports it.
void watch(std::shared_ptr<LoginChild> login, std::chrono::steady_clock::time_point start,
           std::chrono::milliseconds lifetime, std::chrono::milliseconds interval) {
  for (;;) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= lifetime) {
      std::lock_guard lock(login->mutex);
      login->kill_group();
      return;
    }
    // The cast drops fractions, so 0.4 ms left would give a zero timeout and a busy loop; the
    // added millisecond makes it 1.
    auto wait = std::min<std::chrono::milliseconds>(
        interval, std::chrono::duration_cast<std::chrono::milliseconds>(lifetime - elapsed) +
                      std::chrono::milliseconds(1));
    pollfd fd{login->child().pidfd(), POLLIN, 0};
    int ready = ::poll(&fd, 1, static_cast<int>(wait.count()));
    if (ready == 1 || (ready < 0 && errno != EINTR)) return;
  }
}

void read_output(shell::App& app, Vendor vendor, std::uint64_t run, std::shared_ptr<LoginChild> login,
                 terminal::PtyReader reader, fs::path cli) {
  std::string window;
  // Searches the whole window after each read, so a URL split over two reads is found. While a URL
  // stays in the window it can be reported again.
  auto search = [&](bool output_ended) {
    if (auto url = sign_in_url(vendor, window, output_ended))
      apply_run(app, vendor, run, {Event::SignInUrl{std::move(*url)}});
  };
  // The terminal ends when no process holds it any more; a child the CLI left behind may hold it for good,
  // so the end of the CLI itself also ends the reading, once nothing more is waiting to be read.
  bool cli_ended = false;
  char buffer[kChunk];
  for (;;) {
    pollfd fds[2] = {{reader.fd(), POLLIN, 0}, {login->child().pidfd(), POLLIN, 0}};
    // After its exit the CLI's descriptor stays readable and would wake every poll, so from then
    // on only the terminal is polled, with a zero timeout, to drain what is waiting.
    int ready = ::poll(fds, cli_ended ? 1 : 2, cli_ended ? 0 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      ssize_t got = ::read(reader.fd(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      // An error counts as the end too, because a pseudo-terminal may report its last closing
      // either way.
      if (got <= 0) break;
      window += unicode::lossy(std::string_view(buffer, static_cast<std::size_t>(got)));
      search(false);
      cut_window(window);
      continue;
    }
    if (cli_ended) break;
    if (fds[1].revents) cli_ended = true;
  }
  // No more output can come, so a URL that touches the end of the text is now complete and may be
  // taken.
  search(true);
  { terminal::PtyReader closing = std::move(reader); }

  {
    std::lock_guard lock(login->mutex);
    // Whatever the CLI left in its group goes with it; the CLI is reaped only afterwards, so the group id
    // cannot have passed to anyone else.
    login->kill_group();
    (void)login->child().wait();
  }
  if (auto inner = app.state<Connections>().inner.lock(); inner) {
    // A newer run may have put its own child under this vendor, so the entry goes only if it is
    // still this one.
    auto entry = (*inner)->children.find(vendor);
    if (entry != (*inner)->children.end() && entry->second == login) (*inner)->children.erase(entry);
  }
  // The CLI's exit status is not used: the sign-in succeeded only if signed_in answers a definite
  // true.
  bool ok = signed_in(app, vendor, cli) == true;
  if (apply_run(app, vendor, run, {Event::LoginExited{ok}}) && ok && vendor == Vendor::Claude)
    claude_trust::offer(app);
}

}  // namespace

LoginChild::LoginChild(proc::Child child, terminal::PtyWriter input)
    : child_(std::move(child)), input_(std::move(input)) {}

// Runs when the last shared_ptr goes. The children map and both background jobs hold one, so
// erasing the map entry alone does not end the CLI; cancel_connect therefore kills the group
// itself.
LoginChild::~LoginChild() {
  kill_group();
  (void)child_.kill(SIGKILL);
  (void)child_.wait();
}

void LoginChild::kill_group() {
  (void)child_.kill_group(SIGKILL);
}

Result<proc::Command> pty_command(shell::App& app, Vendor vendor, const fs::path& cli, int terminal) {
  auto writable = TRY(sandbox::writable_folders(app));
  const std::string path = child_path(cli, writable);
  proc::Command command;
  for (const char* name : kCopiedVariables)
    if (const char* value = std::getenv(name)) command.env.push_back(std::string(name) + "=" + value);
  command.env.push_back("PATH=" + path);
  if (vendor == Vendor::Claude) {
    auto home = TRY(sandbox::home());
    const auto& configured_dir = neighbours(app).configured_dir;
    if (configured_dir) {
      auto folder = TRY(configured_dir(home));
      if (folder)
        command.env.push_back(std::string(vendor_cli::kClaudeConfigDirVar) + "=" + folder->string());
    }
  }
  auto start = TRY(cli_start(cli, path, writable));
  use_start(command, start, vendor_cli::sign_in_args(vendor));
  command.folder = temp_folder();
  // Borrowed, not owned: the caller must keep this descriptor open until the spawn is done.
  command.terminal_fd = terminal;
  // A session of its own gives the CLI its own process group, so killing that group does not reach
  // this application.
  command.group = proc::Group::NewSession;
  return command;
}

std::optional<std::string> sign_in_url(Vendor vendor, std::string_view text, bool output_ended) {
  std::u32string clean = without_controls(unicode::decode(text));
  static constexpr std::u32string_view kScheme = U"https://";
  auto hosts = vendor_cli::sign_in_hosts(vendor);
  for (std::size_t at = clean.find(kScheme); at != std::u32string::npos; at = clean.find(kScheme, at + 1)) {
    if (at > 0 && !opens_candidate(clean[at - 1])) continue;
    std::size_t end = at;
    while (end < clean.size() && !ends_candidate(clean[end])) ++end;
    // A URL that runs into the end of output still coming may be only its first part.
    if (end == clean.size() && !output_ended) continue;
    std::u32string_view candidate(clean.data() + at, end - at);
    while (!candidate.empty() &&
           (candidate.back() == U',' || candidate.back() == U'.' || candidate.back() == U')'))
      candidate.remove_suffix(1);
    auto parsed = url::Url::parse(unicode::encode(candidate));
    if (!parsed || parsed->scheme() != "https" || parsed->port() || !parsed->username().empty()) continue;
    std::string host = parsed->host();
    // The whole host must match; an allowed name that is only the beginning or end of a longer
    // host does not count.
    for (auto allowed : hosts)
      if (host == allowed) return parsed->href();
  }
  return std::nullopt;
}

// A null answer does not mean that the sign-in succeeded. Once the card is connecting, failures
// reach it as LoginExited{false}; failures before that come back as a message.
shell::Answer connect_agent(shell::Window& window, shell::App& app, Vendor vendor,
                            const std::atomic<bool>& cancelled) {
  TRY(agent::guard(window));
  const auto& links = neighbours(app);
  auto lookup = find_installed_cli_retrying(app, vendor);
  if (auto why = lookup.why()) {
    if (*why == Why::LookupUnavailable) {
      apply_run(app, vendor, std::nullopt, {Event::CheckFailed{}});
    } else {
      // Even without a usable CLI the card learns whether a key is stored.
      bool has_key = links.key_exists && links.key_exists(api_key_service(vendor));
      apply_run(app, vendor, std::nullopt, {Event::Checked{false, false, has_key}});
    }
    return fail(message(*why));
  }
  fs::path cli = *lookup.path();
  auto gate = supported(app, vendor, cli);
  if (!gate.supported) {
    apply_run(app, vendor, std::nullopt, gate_event(gate));
    return fail(gate_message(gate));
  }

  auto& state = app.state<Connections>();
  std::uint64_t run = 0;
  {
    // The cancel test, the card's step and the new run number share one lock, so of two
    // simultaneous calls only one can start from the same card state.
    auto inner = state.inner.lock();
    if (!inner) return fail(std::string(kAgentStateUnavailable));
    // The caller has had its answer already: a sign-in it can no longer see must not start.
    if (cancelled.load()) return json::Ordered(nullptr);
    auto current = (*inner)->cards.find(vendor);
    auto next = step(current == (*inner)->cards.end() ? CardState{} : current->second, {Event::Connect{}});
    if (!next) return fail(std::string(display_name(vendor)) + " is already connecting");
    (*inner)->cards[vendor] = std::move(*next);
    run = ++(*inner)->runs[vendor];
  }
  publish(app);

  auto failed = [&] {
    apply_run(app, vendor, run, {Event::LoginExited{false}});
    return json::Ordered(nullptr);
  };
  auto pty = terminal::open_pty(kSignInTerminal);
  if (!pty) return failed();
  auto command = pty_command(app, vendor, cli, pty->slave.get());
  if (!command) return failed();
  auto reader = pty->master.reader();
  auto writer = pty->master.writer();
  if (!reader || !writer) return failed();
  auto child = proc::spawn(*command);
  // Our copy of the slave end must close once the child has its own; otherwise this process would
  // keep the terminal open and the reader would not see it end.
  pty->slave.reset();
  if (!child) return failed();
  auto login = std::make_shared<LoginChild>(std::move(*child), std::move(*writer));
  auto start = std::chrono::steady_clock::now();

  bool current = true;
  if (auto inner = state.inner.lock(); inner) {
    // The lock was free during the spawn, so the run number is compared again, and the child is
    // stored under the same lock so that no newer attempt can slip in between.
    current = (*inner)->runs[vendor] == run;
    if (current) (*inner)->children[vendor] = login;
  }
  if (!current) {
    // A cancel or a newer attempt came first and owns the card; this process goes with its handle.
    std::lock_guard lock(login->mutex);
    login->kill_group();
    return json::Ordered(nullptr);
  }

  background(app, [login, start, lifetime = links.limits.sign_in_lifetime,
                   interval = links.limits.watchdog_poll] { watch(login, start, lifetime, interval); });
  // Held in a shared_ptr so that the lambda can be copied without copying the reader. The job
  // moves the reader out, so it must run only once.
  auto output = std::make_shared<terminal::PtyReader>(std::move(*reader));
  background(app, [&app, vendor, run, login, output, cli] {
    read_output(app, vendor, run, login, std::move(*output), cli);
  });
  return json::Ordered(nullptr);
}

shell::Answer open_sign_in(shell::Window& window, shell::App& app, Connections& state, Vendor vendor) {
  TRY(agent::guard(window));
  std::optional<std::string> url;
  {
    auto inner = state.inner.lock();
    if (!inner) return fail(std::string(kAgentStateUnavailable));
    // The URL is copied out so that the browser is opened without the lock. A card in any other
    // state leaves it empty.
    if (auto card = (*inner)->cards.find(vendor); card != (*inner)->cards.end())
      if (auto* signing = std::get_if<CardState::SigningIn>(&card->second.value)) url = signing->url;
  }
  if (!url) return fail("No sign-in page to open");
  if (!app.open_url(*url)) return fail("Could not open the browser");
  return json::Ordered(nullptr);
}

shell::Answer cancel_connect(shell::Window& window, shell::App& app, Connections& state, Vendor vendor) {
  TRY(agent::guard(window));
  std::shared_ptr<LoginChild> login;
  {
    auto inner = state.inner.lock();
    if (!inner) return fail(std::string(kAgentStateUnavailable));
    if (auto entry = (*inner)->children.find(vendor); entry != (*inner)->children.end()) {
      // Taken out under the lock and killed after it is released; read_output then finds no entry
      // of its own to erase.
      login = std::move(entry->second);
      (*inner)->children.erase(entry);
    }
  }
  if (login) {
    std::lock_guard lock(login->mutex);
    login->kill_group();
  }
  // Sent even when no child was found, since the attempt may not have stored its child yet.
  apply_run(app, vendor, std::nullopt, {Event::Cancel{}});
  return json::Ordered(nullptr);
}

shell::Answer set_api_key(shell::Window& window, shell::App& app, const KeyRequest& request) {
  TRY(agent::guard(window));
  Secret key(request.key);
  const std::string& text = key.text();
  bool printable = true;
  // Accepts codes 33 to 126, so a space, a line break or a non-ASCII character anywhere refuses
  // the key, even a newline pasted at its end.
  for (char c : text) printable = printable && c >= '!' && c <= '~';
  if (text.size() < 20 || text.size() > 512 || !printable ||
      !text.starts_with(vendor_cli::api_key_prefix(request.vendor)))
    return fail("That doesn't look like a " + std::string(display_name(request.vendor)) + " API key");
  const auto& store = neighbours(app).set_api_key;
  if (!store) return fail("Could not save the key to the keychain");
  // A failed store returns here, so the card hears of a saved key only once the keychain has it.
  TRY(store(request.vendor, key));
  apply_run(app, request.vendor, std::nullopt, {Event::KeySaved{}});
  return json::Ordered(nullptr);
}

shell::Answer clear_api_key(shell::Window& window, shell::App& app, Vendor vendor) {
  TRY(agent::guard(window));
  const auto& remove = neighbours(app).delete_api_key;
  if (!remove) return fail("Could not remove the key from the keychain");
  TRY(remove(vendor));
  // The removal has succeeded by now, so the absence of a key is passed on as known.
  apply_run(app, vendor, std::nullopt, status_event(app, vendor, /*has_key=*/false));
  return json::Ordered(nullptr);
}

}  // namespace corvinex::connect
