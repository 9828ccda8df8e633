// Entry point: builds the manifest, makes the desktop shell and opens the main suite window.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "shell/context.hpp"
#ifdef CORVINEX_HAVE_GTK
#include "approval/dialogs.hpp"
#include "base/unicode.hpp"
#include "host/media.hpp"
#include "host/nav.hpp"
#include "shell/gtk/gtk_shell.hpp"
#endif

namespace {

using corvinex::context::AppContext;

// The manifest is built on a thread of its own with an 8 MiB stack, as the builder's many small allocations
// were laid out for.
std::optional<AppContext> build_manifest() {
  struct Job {
    std::optional<AppContext> context;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  int started = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        try {
          static_cast<Job*>(data)->context = corvinex::context::inner(corvinex::context::Pages::compiled());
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

}  // namespace

int main(int argc, char** argv) {
  // Writes to a closed pipe or socket must fail with EPIPE, never end the program.
  std::signal(SIGPIPE, SIG_IGN);
  auto context = build_manifest();
#ifdef CORVINEX_HAVE_GTK
  using namespace corvinex;
  const char* pintel_url = std::getenv("PINTEL_URL");
  std::optional<std::string_view> value;
  if (pintel_url && unicode::valid_utf8(pintel_url)) value = pintel_url;
  const nav::Origin origin = nav::origin_from(value);

  auto made = shell::gtk::make_app(*context, std::vector<std::string>(argv + 1, argv + argc));
  if (!made) {
    std::fprintf(stderr, "error while building Corvinex: %s\n", made.error().c_str());
    return 1;
  }
  auto& app = **made;
  // The questions of approvals, trust, connections and updates are the desktop's own dialogs.
  approval::install_dialogs(approval::native_dialogs());
  app.set_second_launch_handler([](shell::App& app) {
    if (auto main = app.get_window("main")) {
      (void)main->unminimize();
      (void)main->show();
      (void)main->set_focus();
    }
  });
  app.set_window_event_handler([](const std::shared_ptr<shell::Window>& window, shell::WindowEvent& event) {
    // The main window is hidden, never closed, by the user.
    if (window->label() == "main" && event.kind == shell::WindowEvent::Kind::CloseRequested) {
      event.prevent_close();
      (void)window->hide();
    }
  });
  app.set_setup([&origin](shell::App& app) -> Result<void> {
    auto home = url::Url::parse("/home", &origin);
    if (!home) return fail("Cannot resolve /home");
    shell::WindowSettings settings;
    settings.label = "main";
    settings.title = "Corvinex";
    settings.inner_size = shell::LogicalSize{1280, 820};
    settings.min_inner_size = shell::LogicalSize{400, 500};
    settings.title_bar = shell::TitleBar::Overlay;
    settings.hidden_title = true;
    settings.background_color = shell::Color{17, 17, 19, 255};
    settings.webview_background_color = shell::Color{17, 17, 19, 255};
    settings.drag_drop_handler = false;
    settings.user_agent =
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
        "Version/18.0 "
        "Safari/605.1.15 PintelDesktop/0.1.23 PintelTerminal/4 CorvinexHost/2";
    auto window = TRY(app.build_window(std::move(settings)));
    TRY(media::install(*window, origin));
    return window->webview().load(home->href());
  });
  auto code = app.run([](shell::App&, shell::RunEvent&) {});
  if (!code) {
    std::fprintf(stderr, "corvinex: %s\n", code.error().c_str());
    return 1;
  }
  return *code;
#else
  (void)argc;
  (void)argv;
  (void)context;
  std::fputs("corvinex: this build has no desktop shell\n", stderr);
  return 1;
#endif
}
