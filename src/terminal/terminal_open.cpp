// terminal_open and terminal_open_setup: the checks before admission, the gate, the preparation, then the
// start under the locks as one job on the blocking pool, so no runtime thread ever holds them.
#include "terminal/terminal_open.hpp"

// The coroutines below have frames large enough that g++ 12 sees asio's frame allocation fall through to its
// aligned allocator and then pairs it with the frame's own operator delete, which asio matches itself.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "approval/dialogs.hpp"
#include "approval/terminal_gate.hpp"
#include "base/proc.hpp"
#include "base/unicode.hpp"
#include "cli/cli_path.hpp"
#include "commands/dispatch.hpp"
#include "connect/claude_trust.hpp"
#include "connect/corvinex_mcp.hpp"
#include "connect/lookup.hpp"
#include "grants/grants.hpp"
#include "terminal/setup_command.hpp"
#include "terminal/terminal_folder.hpp"
#include "terminal/terminal_id.hpp"
#include "terminal/terminal_pump.hpp"
#include "terminal/terminals.hpp"

namespace corvinex::terminal {

// Starts from the login shell's variables, or from this process's own when there are none, removes
// the names in kDroppedNames, then sets PATH. Exactly one PATH entry is left, and the preparation
// step in open_after_admission relies on that.
Environment cli_env(const std::filesystem::path& cli, const std::optional<Environment>& login,
                    const std::vector<std::filesystem::path>& writable) {
  Environment env;
  if (login) {
    env = *login;
  } else {
    // Each entry is split at its first '=', so "A=b=c" becomes the name "A" with the value "b=c".
    // An entry without '=' is skipped.
    for (const std::string& entry : proc::current_environment()) {
      auto equals = entry.find('=');
      if (equals == std::string::npos) continue;
      env.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
  }
  std::erase_if(env, [](const auto& pair) {
    return std::find(std::begin(kDroppedNames), std::end(kDroppedNames), pair.first) != std::end(kDroppedNames);
  });
  // The login shell's own PATH may lead into the terminal's folder or a grant, where agents plant programs.
  std::string path = connect::child_path(cli, writable);
  // The first PATH is overwritten in place and any later ones are erased, so an old search path
  // cannot survive as a duplicate behind the new one.
  auto is_path = [](const auto& pair) { return pair.first == "PATH"; };
  auto found = std::find_if(env.begin(), env.end(), is_path);
  if (found == env.end()) {
    env.emplace_back("PATH", std::move(path));
  } else {
    found->second = std::move(path);
    env.erase(std::remove_if(std::next(found), env.end(), is_path), env.end());
  }
  return env;
}

// The lists are only joined, not merged: a name found in both appears twice, first with the value
// from `base`, then with the one from `extra`. TERM comes last.
Environment cli_vars(const Environment& base, const Environment& extra) {
  Environment vars = base;
  vars.insert(vars.end(), extra.begin(), extra.end());
  vars.emplace_back("TERM", "xterm-256color");
  return vars;
}

// These are the arguments after the program name; an open without resume passes an empty list
// instead.
std::vector<std::string> resume_arguments(Vendor vendor) {
  if (vendor == Vendor::Claude) return {"--continue"};
  return {"resume", "--last"};
}

std::string origin_text(const nav::Origin& origin) { return origin.origin().ascii_serialization(); }

// Only the folder's name is escaped here; the vendor's name is the application's own text and the
// origin arrives already serialized by origin_text. Both variable parts stand in single angle
// quotes so the reader sees where they begin and end.
std::string open_prompt(Vendor vendor, bool resume, std::string_view folder_name, std::string_view origin) {
  // A folder's name is anyone's text: it must neither break the line nor turn it around.
  std::string text = "Open " + std::string(display_name(vendor)) +
                     (resume ? " and continue its last session there" : "") + " in \u2039" +
                     approval::escape_agent_text(folder_name) + "\u203a for \u2039" + std::string(origin) +
                     "\u203a?";
  text += "\n\nThis page can type into the terminal. The CLI's own permission prompts remain in the terminal.";
  text +=
      "\n\nAllow once: this time only. Allow for this session: until Corvinex quits. Always allow: saved to your "
      "Corvinex account for this CLI and folder; remove it in Account settings, Desktop.";
  return text;
}

Vendor vendor_of(SetupCli cli) { return cli == SetupCli::Claude ? Vendor::Claude : Vendor::Codex; }

// Gives the script's URL and the whole shell line. The Codex URL is put in single quotes because
// its '?' is a wildcard to the shell. The code is inserted without quotes, so callers must run
// valid_setup_code first.
std::pair<std::string, std::string> setup_line(std::string_view origin, std::string_view code, SetupCli cli) {
  if (cli == SetupCli::Claude) {
    std::string url = std::string(origin) + "/setup.sh";
    return {url, "curl -fsSL " + url + " | sh -s " + std::string(code)};
  }
  std::string url = std::string(origin) + "/setup.sh?cli=codex_cli";
  return {url, "curl -fsSL '" + url + "' | sh -s " + std::string(code)};
}

// The allowed characters have no special meaning to the shell, which is what lets setup_line
// insert the code without quotes. Widening this set means changing setup_line as well. An empty
// code fails on its length.
bool valid_setup_code(std::string_view code) {
  return code.size() == 43 && std::all_of(code.begin(), code.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-';
         });
}

// The user sees the very line that also goes into the approval key. The command itself is built
// later by sandbox::setup_command from the same URL and code, so a change to setup_line must be
// matched there.
std::string setup_prompt(Vendor vendor, std::string_view origin, std::string_view line) {
  std::string name(display_name(vendor));
  return "Set up " + name + " on this computer for \u2039" + std::string(origin) + "\u203a?" +
         "\n\nCorvinex will run this line in a terminal inside the app:\n" + std::string(line) +
         "\n\nIt runs with your own user permissions, outside the Corvinex sandbox: it installs " + name +
         " if needed, adds Corvinex to it and installs a background runner that starts at login. This page can "
         "type into it until setup finishes; then it closes. It does not start " +
         name + " there." +
         "\n\nAllow once: this time only. Allow for this session: this exact line, until Corvinex quits.";
}

// The folder is pinned here and handed over as a handle, so the child's start does not depend on
// looking the path up again. The local handle closes on return, after the spawn.
Result<proc::Child> spawn_setup(const PtyMaster& master, const Command& command,
                                const std::filesystem::path& folder) {
  Fd pinned = TRY(pin_folder(folder));
  return spawn_pinned_command(master, command, pinned.get(), "Cannot start setup");
}

namespace {

// Both ends are included: 1 by 1 and 500 by 300 pass, while 0 columns or 301 rows are refused.
bool dimensions_ok(std::uint16_t cols, std::uint16_t rows) {
  return cols >= 1 && cols <= 500 && rows >= 1 && rows <= 300;
}

// One open after its admission: what the failure step needs.
struct Admitted {
  // Shared ownership keeps the registry alive while copies of this struct travel to the blocking
  // pool.
  std::shared_ptr<Terminals> registry;
  std::string id;
  shell::Channel channel;
};

// Steps shared by both opens: a new id admitted under the registry lock, then "pending".
Result<Admitted> admit(const dispatch::Call& call) {
  // The id is drawn before the lock is taken, so a failing random source leaves nothing to undo.
  std::string id = TRY(new_id());
  auto registry = terminals(*call.app);
  if (!registry) return fail("Terminal state unavailable");
  const shell::Channel& channel = call.args.channel("output");
  {
    // The inner braces release the lock before "pending" is sent. If admission is refused, TRY
    // returns from here and the channel gets no frame at all.
    auto inner = TRY(registry->inner.lock());
    TRY(inner->admit(id, call.window->label(), channel.id()));
  }
  (void)channel.send(approval_frame(id, "pending"));
  return Admitted{std::move(registry), std::move(id), channel};
}

// The failure step: "denied", and the entry removed unless the locked start already did that.
shell::Answer denied(const Admitted& open, const Failure& failure, bool removed) {
  (void)open.channel.send(approval_frame(open.id, "denied"));
  // An open that failed before within_hold still has its entry, which is erased here. If the
  // registry lock fails, the entry stays, but the caller still gets the original failure.
  if (!removed) {
    if (auto inner = open.registry->inner.lock()) (**inner).entries.erase(open.id);
  }
  return fail(failure.message);
}


// What the locked start hands back: the id, or a failure and whether the entry is gone already.
struct Started {
  Result<std::string> id;
  // Stays false for failures that come before within_hold, such as a lost grant; denied then
  // erases the entry itself.
  bool removed = false;
};

// Runs `start` under the held registry lock while the open is still current; a failure removes the entry
// within the same hold (taking the lock again from here would deadlock).
template <typename Start>
Started within_hold(Inner& inner, const std::string& id, Start start) {
  // The approval and the preparation ran without this lock, so the entry may have been cancelled
  // meanwhile. Checking and starting under one hold means that no cancellation through the
  // registry can fall between the two.
  Result<std::string> result = inner.current(id) ? start() : Result<std::string>(fail("Terminal open cancelled"));
  if (!result) {
    inner.entries.erase(id);
    return Started{std::move(result), true};
  }
  return Started{std::move(result), false};
}

// The reader travels beside the terminal, not inside it, because the pump takes it over while the
// terminal goes into the registry.
struct Launched {
  std::unique_ptr<Terminal> terminal;
  PtyReader reader;
};

// Steps after the child runs: "allowed", the output, the stored terminal, the threads.
Result<std::string> store_and_pump(shell::App& app, Inner& inner, const std::string& id,
                                   const shell::Channel& channel, Launched launched,
                                   std::optional<std::string> headline) {
  (void)channel.send(approval_frame(id, "allowed"));
  // "allowed" is sent before the pump starts, so on this channel it comes ahead of anything the
  // child prints.
  launched.terminal->output = new_output(channel);
  // These shared handles are copied out first, because the terminal is moved into the registry
  // before the pump is started.
  auto child = launched.terminal->killer;
  auto output = launched.terminal->output;
  auto procs = launched.terminal->procs;
  inner.entries[id].terminal = std::move(launched.terminal);
  // When the pump cannot start, the entry is taken out and its terminal handed to `stopped` as
  // "exited". The id is still returned, so the caller sees an open that succeeded and has already
  // ended, not a denied one.
  if (!pump(app, id, std::move(launched.reader), child, output, procs, std::move(headline))) {
    auto node = inner.entries.extract(id);
    if (node && node.mapped().terminal) inner.stopped(std::move(node.mapped().terminal), "exited", false);
  }
  return id;
}

// Everything terminal_open carries from its checks to its start.
struct OpenPlan {
  Vendor vendor = Vendor::Claude;
  // The grant as the page named it. It can be set while `granted` is empty: a grant that
  // cwd_allowed refuses leads to the scratch folder.
  std::optional<std::string> grant;
  bool resume = false;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::filesystem::path> granted;  // the chosen granted folder, or none for scratch
  std::string folder_name;
};

struct Prepared {
  Environment base;
  Environment extra;
  // The Claude configuration to ask about, set only for a scratch open where
  // claude_trust::before_launch calls for the question.
  std::optional<std::filesystem::path> trust_question;
  std::optional<connect::Start> start;  // none when the CLI's interpreter could not be told
};

// Steps 20 to 39: both locks, the folder, the pseudo-terminal, the child, the threads.
Started start_open(shell::App& app, Terminals& registry, const Admitted& open, const OpenPlan& plan,
                   const std::string& approved, const std::filesystem::path& home, const Prepared& prepared,
                   const std::string& headline) {
  auto* approvals = app.try_state<approval::Approvals>();
  if (!approvals) return Started{fail("Grant store unavailable"), false};
  // The grant lock is taken before the registry lock and held until this function returns, child
  // start included. Code that needs both must keep this order, or two threads could each wait for
  // the other's lock.
  auto grant_lock = approvals->grant_lock.lock();
  if (!grant_lock) return Started{fail(grant_lock.error()), false};
  std::optional<std::filesystem::path> grant;
  // The grant was already resolved before the prompt, but it may have been removed while the user
  // was deciding. It is looked up afresh, and an open whose grant is gone fails here.
  if (plan.grant) {
    auto grants = sandbox::grants(app, plan.vendor);
    if (!grants) return Started{fail(grants.error()), false};
    auto found = resolve_grant(std::move(*grants), *plan.grant);
    if (!found) return Started{fail(found.error()), false};
    grant = found->path;
  }
  auto inner = registry.inner.lock();
  if (!inner) return Started{fail(inner.error()), false};
  // Inside this lambda TRY returns only from the lambda, so each failure below passes through
  // within_hold, which erases the entry under the same lock.
  return within_hold(**inner, open.id, [&]() -> Result<std::string> {
    auto writable = TRY(sandbox::writable_folders(app));
    // Judged again under the grant lock: a grant made since may hold the file that would start.
    if (!prepared.start || connect::inside(prepared.start->program, writable))
      return fail("Cannot start terminal");
    // The folder is worked out again from the fresh grant and compared with the approved one. If
    // the grant now leads elsewhere, launch_folder fails and asks for the terminal to be opened
    // again.
    auto folder = TRY(terminal_folder(home, plan.vendor, grant, writable));
    auto launch = TRY(launch_folder(approved, folder));
    Fd pinned = TRY(pin_folder(launch));
    // PtySize takes rows before columns, the reverse of the order used in OpenPlan.
    auto pair = TRY(open_pty(PtySize{plan.rows, plan.cols, 0, 0}));
    std::vector<std::string> arguments;
    if (plan.resume) arguments = resume_arguments(plan.vendor);
    // Both ends are made before the child is spawned, so a failure here leaves no running process
    // to stop.
    auto reader = TRY(pair.master.reader());
    auto writer = TRY(pair.master.writer());
    auto child = TRY(spawn_cli(pair.master, *prepared.start, arguments,
                               cli_vars(prepared.base, prepared.extra), pinned.get()));
    // The parent gives up its own handles once the child runs. An open slave handle here would
    // keep the master from reporting a hang-up after the child exits.
    pinned = Fd();
    pair.slave = Fd();
    // The pid and keeper are read before the next line moves `child` into shared ownership.
    auto procs = group(child.pid(), child.keeper());
    auto killer = std::make_shared<proc::Child>(std::move(child));
    // The fields are filled by position. The null pointer is the output, which store_and_pump sets
    // before it stores the terminal.
    auto terminal = std::make_unique<Terminal>(Terminal{killer, std::move(pair.master), procs, nullptr,
                                                        std::make_shared<Writer>(std::move(writer)), plan.cols,
                                                        plan.rows, plan.vendor});
    return store_and_pump(app, **inner, open.id, open.channel, Launched{std::move(terminal), std::move(reader)},
                          headline);
  });
}

// Asks for approval, prepares the environment, then starts, with the slow work on the blocking
// pool. `removed` is written only after start_open has returned; every earlier exit leaves it
// false, so denied erases the entry.
asio::awaitable<Result<std::string>> open_after_admission(dispatch::Call& call, const Admitted& open,
                                                          const OpenPlan& plan, bool& removed) {
  shell::App& app = *call.app;
  auto* runtime = app.try_state<runtime::Runtime>();
  if (!runtime) co_return fail("Cannot prepare terminal");
  auto home = sandbox::home();
  if (!home) co_return fail(home.error());
  // For a scratch open this path is only computed, since terminal_folder makes the folder later,
  // in start_open. The path the gate returns is what launch_folder compares with at the start.
  std::filesystem::path key_folder =
      plan.granted ? *plan.granted : *home / "Corvinex" / "Terminals" / std::string(json_name(plan.vendor));
  auto key = approval::terminal_key(approval::kTerminalOpen, plan.vendor, key_folder);
  auto prompt = open_prompt(plan.vendor, plan.resume, plan.folder_name, origin_text(call.origin));
  auto approved = co_await approval::terminal_gate(app, std::move(key), std::move(prompt));
  if (!approved) co_return fail(approved.error());
  std::string headline = std::string(display_name(plan.vendor)) + " needs you in " + plan.folder_name;

  // The prompt can stay open for a long time, so the window and origin are checked again before
  // any work is done on the page's behalf.
  if (auto checked = guard(*call.window, call.origin); !checked) co_return fail(checked.error());
  // The CLI is looked up a second time because it may have moved or gone during the prompt. The
  // lookup in open_command only serves to fail early, and its path is not kept.
  auto cli = co_await connect::launchable_cli_blocking(app, plan.vendor);
  if (!cli) co_return fail(cli.error());
  home = sandbox::home();
  if (!home) co_return fail(home.error());

  // A granted folder never leads to the trust question below.
  bool scratch = !plan.granted;
  auto prepare = [app = &app, vendor = plan.vendor, cli_path = *cli, home_path = *home, scratch,
                  origin = call.origin]() -> Result<Prepared> {
    Prepared prepared;
    auto writable = TRY(sandbox::writable_folders(*app));
    prepared.base = cli_env(cli_path, connect::login_shell_env(writable), writable);
    // The interpreter is looked up once: the registration and the terminal both start that very file.
    auto path = std::find_if(prepared.base.begin(), prepared.base.end(),
                             [](const auto& pair) { return pair.first == "PATH"; });
    // PATH can be used without an end check because cli_env guarantees one. If no start is found,
    // `start` and `extra` stay empty, no registration is made, and start_open later refuses with
    // "Cannot start terminal".
    if (auto start = connect::cli_start(cli_path, path->second, writable)) {
      prepared.start = std::move(*start);
      prepared.extra = corvinex_mcp::ensure(vendor, *prepared.start, home_path, prepared.base, origin);
    }
    if (vendor == Vendor::Claude && scratch) {
      auto config = corvinex_mcp::claude_config(home_path, prepared.base);
      if (claude_trust::before_launch(*app, config)) prepared.trust_question = config;
    }
    return prepared;
  };
  auto prepared_now = co_await runtime->spawn_blocking(std::move(prepare));
  // There are two layers of failure: the outer one means the job gave no result and gets a fixed
  // message, the inner one is the job's own failure and keeps its text.
  if (!prepared_now) co_return fail("Cannot prepare terminal");
  if (!*prepared_now) co_return fail(prepared_now->error());
  auto prepared = std::move(**prepared_now);
  if (prepared.trust_question) {
    // Whatever the answer, the terminal opens.
    (void)co_await claude_trust::request(app, prepared.trust_question, true);
  }
  // Preparation and the trust question have both suspended this coroutine since the last check, so
  // the window and origin are checked once more just before the start.
  if (auto checked = guard(*call.window, call.origin); !checked) co_return fail(checked.error());

  // The job owns copies of the plan, the paths and the admission, so it does not depend on
  // references into this coroutine. The application is passed as a bare pointer and must outlive
  // the job.
  auto start = [app = &app, registry = open.registry, open, plan, approved = *approved, home_path = *home,
                ready = std::move(prepared), headline] {
    return start_open(*app, *registry, open, plan, approved, home_path, ready, headline);
  };
  auto started = co_await runtime->spawn_blocking(std::move(start));
  if (!started) co_return fail("Cannot start terminal");
  // Tells the caller whether within_hold has already erased the entry. If the job itself was lost,
  // the flag stays false and denied tries the erase, which does nothing for an id that is gone.
  removed = started->removed;
  co_return std::move(started->id);
}

// Failures up to admission are returned plainly, with no frame sent and no entry to remove. After
// admission they go through denied, so a page that was told "pending" is also told "denied".
asio::awaitable<shell::Answer> open_command(dispatch::Call call) {
  if (auto checked = guard(*call.window, call.origin); !checked) co_return shell::Answer(fail(checked.error()));
  OpenPlan plan;
  plan.vendor = call.args.vendor("vendor");
  plan.grant = call.args.optional_text("grant");
  plan.resume = call.args.optional_flag("resume").value_or(false);
  plan.cols = call.args.u16("cols");
  plan.rows = call.args.u16("rows");
  if (!dimensions_ok(plan.cols, plan.rows)) co_return shell::Answer(fail("Invalid terminal dimensions"));
  auto found = co_await connect::launchable_cli_blocking(*call.app, plan.vendor);
  if (!found) co_return shell::Answer(fail(found.error()));
  if (plan.grant) {
    auto grants = sandbox::grants(*call.app, plan.vendor);
    if (!grants) co_return shell::Answer(fail(grants.error()));
    auto grant = resolve_grant(std::move(*grants), *plan.grant);
    if (!grant) co_return shell::Answer(fail(grant.error()));
    auto home = sandbox::home();
    // This is the same test terminal_folder applies at the start, so the prompt and the start
    // agree on granted or scratch. An unknown home also leaves the plan on scratch here, and
    // open_after_admission reads the home again.
    if (home && cwd_allowed(*home, grant->path)) {
      plan.granted = grant->path;
      auto last = grant->path.filename();
      // A path with a trailing slash has an empty last part: for "/home/a/proj/" the parent is
      // "/home/a/proj", which gives "proj".
      if (last.empty()) last = grant->path.parent_path().filename();
      if (!last.empty() && last != "." && last != "..") plan.folder_name = unicode::lossy(last.native());
    }
  }
  if (plan.folder_name.empty()) plan.folder_name = std::string(display_name(plan.vendor)) + " scratch folder";

  auto admitted = admit(call);
  if (!admitted) co_return shell::Answer(fail(admitted.error()));
  bool removed = false;
  auto opened = co_await open_after_admission(call, *admitted, plan, removed);
  if (!opened) co_return denied(*admitted, Failure{opened.error()}, removed);
  co_return shell::Answer(json::Ordered{{"id", *opened}});
}

// ---- Setup

Started start_setup(shell::App& app, Terminals& registry, const Admitted& open, Vendor vendor, std::uint16_t cols,
                    std::uint16_t rows, const Command& command, const std::string& approved,
                    const std::filesystem::path& home) {
  // Setup involves no grant, so only the registry lock is taken here, not the grant lock.
  auto inner = registry.inner.lock();
  if (!inner) return Started{fail(inner.error()), false};
  return within_hold(**inner, open.id, [&]() -> Result<std::string> {
    auto pair = TRY(open_pty(PtySize{rows, cols, 0, 0}));
    auto reader = TRY(pair.master.reader());
    // Setup starts in the home folder, which must still resolve to the path that was approved.
    auto launch = TRY(launch_folder(approved, home));
    auto child = TRY(spawn_setup(pair.master, command, launch));
    // As in start_open, the parent's slave handle is closed so that the master can report the end
    // of the child.
    pair.slave = Fd();
    auto procs = group(child.pid(), child.keeper());
    auto killer = std::make_shared<proc::Child>(std::move(child));
    auto terminal = std::make_unique<Terminal>(
        Terminal{killer, std::move(pair.master), procs, nullptr, nullptr, cols, rows, vendor});
    // Setup passes no headline, unlike a normal open, which supplies its "needs you in" text.
    return store_and_pump(app, **inner, open.id, open.channel, Launched{std::move(terminal), std::move(reader)},
                          std::nullopt);
  });
}

asio::awaitable<Result<std::string>> setup_after_admission(dispatch::Call& call, const Admitted& open,
                                                           Vendor vendor, const std::string& url,
                                                           const std::string& line, bool& removed) {
  shell::App& app = *call.app;
  auto* runtime = app.try_state<runtime::Runtime>();
  if (!runtime) co_return fail("Cannot start setup");
  auto home = sandbox::home();
  if (!home) co_return fail(home.error());
  // The full line is part of the key, so approval for one setup code does not carry over to a line
  // with another code.
  auto key = approval::setup_key(vendor, *home, line);
  auto prompt = setup_prompt(vendor, origin_text(call.origin), line);
  auto approved = co_await approval::terminal_gate(app, std::move(key), std::move(prompt));
  if (!approved) co_return fail(approved.error());
  struct SearchPath {
    // Empty when no login environment could be read or when it has no PATH.
    std::optional<std::string> login;
    std::vector<std::filesystem::path> writable;
  };
  auto login_path = [app = &app]() -> Result<SearchPath> {
    auto writable = TRY(sandbox::writable_folders(*app));
    SearchPath path{std::nullopt, std::move(writable)};
    if (auto login = connect::login_shell_env(path.writable)) {
      // The first PATH wins if the login environment lists several.
      for (const auto& [name, value] : *login) {
        if (name == "PATH") {
          path.login = value;
          break;
        }
      }
    }
    return path;
  };
  auto path = co_await runtime->spawn_blocking(std::move(login_path));
  if (!path) co_return fail("Cannot start setup");
  if (!*path) co_return fail(path->error());
  // The approval and the shell lookup both took time, so the window and origin are checked again
  // before the command is built.
  if (auto checked = guard(*call.window, call.origin); !checked) co_return fail(checked.error());
  auto command =
      sandbox::setup_command(url, call.args.text("code"), (*path)->login, *home, (*path)->writable);
  // The dimensions are read from the arguments again; setup_command_handler checked their range
  // before admission.
  auto start = [app = &app, registry = open.registry, open, vendor, cols = call.args.u16("cols"),
                rows = call.args.u16("rows"), command = std::move(command), approved = *approved,
                home_path = *home] {
    return start_setup(*app, *registry, open, vendor, cols, rows, command, approved, home_path);
  };
  auto started = co_await runtime->spawn_blocking(std::move(start));
  if (!started) co_return fail("Cannot start setup");
  removed = started->removed;
  co_return std::move(started->id);
}

asio::awaitable<shell::Answer> setup_command_handler(dispatch::Call call) {
  if (auto checked = guard(*call.window, call.origin); !checked) co_return shell::Answer(fail(checked.error()));
  if (!dimensions_ok(call.args.u16("cols"), call.args.u16("rows")))
    co_return shell::Answer(fail("Invalid terminal dimensions"));
  const std::string& code = call.args.text("code");
  // This must come before setup_line, which puts the code into a shell line as it stands.
  if (!valid_setup_code(code)) co_return shell::Answer(fail("This setup line is invalid. Get a new one."));
  Vendor vendor = call.args.vendor("cli");
  auto [url, line] = setup_line(origin_text(call.origin), code,
                                vendor == Vendor::Claude ? SetupCli::Claude : SetupCli::Codex);
  auto admitted = admit(call);
  if (!admitted) co_return shell::Answer(fail(admitted.error()));
  bool removed = false;
  auto opened = co_await setup_after_admission(call, *admitted, vendor, url, line, removed);
  if (!opened) co_return denied(*admitted, Failure{opened.error()}, removed);
  co_return shell::Answer(json::Ordered{{"id", *opened}});
}

}  // namespace

// Registration stops at the first failure, so if terminal_open is refused, terminal_open_setup is
// not registered either.
Result<void> register_open_commands(dispatch::Dispatcher& dispatcher, const dispatch::Needs& needs) {
  TRY(dispatcher.handle_task("terminal_open", open_command, needs));
  TRY(dispatcher.handle_task("terminal_open_setup", setup_command_handler, needs));
  return ok();
}

}  // namespace corvinex::terminal
