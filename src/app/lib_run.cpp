// The process's start on the desktop: the manifest, the GTK application, the state and hooks, the event loop.
// Built into the program only, next to the GTK shell.
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/lib.hpp"
#include "app/updater.hpp"
#include "approval/approval.hpp"
#include "approval/dialogs.hpp"
#include "base/startup_trace.hpp"
#include "base/unicode.hpp"
#include "corvinex.h"
#include "host/suite.hpp"
#include "runtime/runtime.hpp"
#include "shell/context.hpp"
#ifdef CORVINEX_HAVE_GTK
#include "shell/gtk/gtk_shell.hpp"
#endif

namespace corvinex::lib {

namespace {

// The manifest is built on a thread of its own with an 8 MiB stack, as the builder's many small allocations
// were laid out for.
std::optional<context::AppContext> build_manifest() {
  struct Job {
    std::optional<context::AppContext> context;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  int started = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        try {
          static_cast<Job*>(data)->context = context::inner(context::Pages::compiled());
        } catch (...) {
          std::fputs("corvinex: the generated manifest failed during creation\n", stderr);
          std::exit(101);
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

#ifdef CORVINEX_HAVE_GTK
// Building "main" asks whether dictation can be offered, and the first answer brings up GStreamer, which in a
// new home first scans every plugin for its registry. GStreamer's start adds value transforms to a table of
// GLib's that has no lock, and the toolkit reads and adds to that table from its own start on, so in this
// process GStreamer starts only on the main thread. The scan, the slow part, runs beside the display and web
// context set-up in a child forked while this process has no other thread: it leaves the registry in the
// cache, and the main thread's own start then only reads it.
pid_t prepare_dictation() {
  const pid_t child = ::fork();
  if (child == 0) {
    // Whoever reads the program's output waits for no scan: what GStreamer says here it says again in the
    // program's own start.
    if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0)
      for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
    (void)corvinex_speech_available();
    startup_trace::mark("dictation registry");
    ::_exit(0);
  }
  return child;  // -1: the main thread's start makes the registry itself
}

// Waits for the registry's child, then brings up GStreamer on the main thread.
void dictation_ready(pid_t child) {
  if (child > 0)
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  (void)corvinex_speech_available();
  startup_trace::mark("dictation known");
}
#endif

// Ends the process without running destructors: the runtime may hold a stalled service call or inbox poll,
// and nothing left after the exit step and the audit lines of the decisions it ended needs to finish.
[[noreturn]] void end(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int run(int argc, char** argv) {
  startup_trace::mark("main");
  // Writes to a closed pipe or socket must fail with EPIPE, never end the program.
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  const char* pintel_url = std::getenv("PINTEL_URL");
  std::optional<std::string_view> value;
  if (pintel_url && unicode::valid_utf8(pintel_url)) value = pintel_url;
  const nav::Origin origin = nav::origin_from(value);

#ifdef CORVINEX_HAVE_GTK
  const pid_t dictation = prepare_dictation();
#endif
  auto context = build_manifest();
  startup_trace::mark("manifest");
#ifndef CORVINEX_HAVE_GTK
  (void)argc;
  (void)argv;
  (void)origin;
  std::fputs("error while building Corvinex: this build has no desktop shell\n", stderr);
  end(1);
#else
  auto made = shell::gtk::make_app(*context, std::vector<std::string>(argv + 1, argv + argc));
  if (!made) {
    std::fprintf(stderr, "error while building Corvinex: %s\n", made.error().c_str());
    end(1);
  }
  shell::App& app = **made;
  startup_trace::mark("application");
  // The questions of approvals, trust, connections and updates are the desktop's own dialogs.
  approval::install_dialogs(approval::native_dialogs());
  // The zoom relay follows the desktop's own title-bar double-click setting.
  app.manage(std::make_shared<host::DoubleClick>(host::DoubleClick{shell::gtk::double_click_action}));
  app.manage(std::make_shared<updater::Options>(updater::options_from(*context)));
  assemble(app, origin, std::make_shared<runtime::Runtime>());
  startup_trace::mark("state");
  dictation_ready(dictation);

  auto code = app.run(handle_run_event);
  // The decisions whose questions the end answered write their audit lines before the process goes.
  if (auto* approvals = app.try_state<approval::Approvals>())
    (void)approvals->deciding.wait_none(approval::kAuditAtEnd);
  if (!code) {
    std::fprintf(stderr, "corvinex: %s\n", code.error().c_str());
    end(1);
  }
  end(updater::process_status(*code));
#endif
}

}  // namespace corvinex::lib
