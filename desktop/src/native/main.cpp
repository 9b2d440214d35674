// tolvenar-desktop: the desktop shell's native program. One instance per user; the window with
// the embedded web UI, the tray icon and the global shortcut, all thin clients of the agent.
//
// Exit codes: 0 after the tray's Exit (or closing the window with no tray icon to bring it back)
// and in a second launch that handed over; 101 when start-up is abandoned.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <pthread.h>

#include "agent_launcher/agent_launcher.hpp"
#include "context/assets.hpp"
#include "context/context.hpp"
#include "lib/setup.hpp"
#include "lib/shell.hpp"
#include "native/hotkey.hpp"
#include "native/main_window.hpp"
#include "native/native_app.hpp"
#include "native/tray_indicator.hpp"
#include "platform/engine_environment.hpp"
#include "platform/single_instance.hpp"
#include "tq_core/async/runtime.hpp"
#include "tq_ipc/endpoint.hpp"
#include "tray/show_main_window.hpp"

namespace {

using namespace tolvenar_desktop;

constexpr int kAbandoned = 101;
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

int abandon(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return kAbandoned;
}

// The compiled-in context is checked once on a thread of its own with a large stack (the page is
// decompressed there): a broken build ends here rather than with an empty window.
int build_context() {
  struct Outcome {
    bool built = false;
    std::string error;
  } outcome;
  auto body = [](void* data) -> void* {
    auto* out = static_cast<Outcome*>(data);
    auto page = assets::serve(assets::embedded(), "/", context::CONTENT_SECURITY_POLICY);
    out->built = page.has_value();
    if (!page) out->error = page.error();
    return nullptr;
  };
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, body, &outcome);
  pthread_attr_destroy(&attributes);
  if (started != 0)
    return abandon(std::string("unable to create thread with 8MiB stack: ") +
                   std::strerror(started));
  pthread_setname_np(thread, "tq-gen-context");
  pthread_join(thread, nullptr);
  if (!outcome.built) return abandon("creating the generated context failed: " + outcome.error);
  return 0;
}

// A second launch handed over: raise the window (on the window's thread).
void on_second_instance(native::NativeApp& app) {
  if (!app.has_window(context::MAIN_WINDOW.label))
    std::fprintf(stderr,
                 "[tolvenar] warning: a second launch arrived but there is no main window to "
                 "raise\n");
  else
    tray::show_main_window(app);
}

// Whichever way the program ends, the runtime's tasks end before what they use goes: the agent
// check may still be under way when start-up is abandoned after its bound.
struct StopFirst {
  tq_core::async::Runtime& runtime;
  ~StopFirst() { runtime.stop(); }
};

int run(int argc, char** argv) {
  // One instance per user, before any window or agent probe.
  auto runtime_dir = tq_ipc::endpoint_dir();
  if (!runtime_dir)
    return abandon("error while running the Tolvenar Orlune desktop shell: " +
                   runtime_dir.error().to_string());
  std::vector<std::string> args(argv + 1, argv + argc);
  std::error_code no_cwd;
  const std::string cwd = std::filesystem::current_path(no_cwd).string();
  auto instance = platform::SingleInstance::claim(*runtime_dir, context::IDENTIFIER, args, cwd);
  if (!instance)
    return abandon("error while running the Tolvenar Orlune desktop shell: " + instance.error());
  if (instance->role() == platform::SingleInstance::Role::HandedOver) return 0;

  // Before the first other thread and before the web engine reads them.
  platform::set_engine_switches();
  if (int failed = build_context(); failed != 0) return failed;
  if (!gtk_init_check(&argc, &argv))
    return abandon(
        "error while running the Tolvenar Orlune desktop shell: cannot open the display");

  // One worker: nothing on it waits (the agent client waits asynchronously; the opener, the
  // agent's start and stop run on the blocking pool; the window's thread is never waited for),
  // and one thread runs each completion itself where several hand each on and wake another,
  // which made a command's round trip about 1.7 times as long (docs/performance.md).
  tq_core::async::Runtime runtime({.workers = 1, .blocking_threads = 4});
  native::NativeApp app;
  agent_launcher::AgentLauncher launcher(runtime.blocking_executor());
  Shell shell(commands::Context{runtime, app, launcher});
  commands::Context& context = shell.context();
  const StopFirst stop_first{runtime};

  // Confirmed on the runtime at once, so that a second launch ends even while the start-up hook
  // holds the window's thread; the window is raised once that thread is free.
  instance->serve_handovers(runtime.executor(), [&app] {
    native::on_window_thread([&app] { on_second_instance(app); });
  });
  native::create_main_window(shell, app);
  app.set_tray_visible(native::tray_icon_visible);

  const StartupSteps steps{
      .build_tray = [&] { return native::build_tray(context, *runtime_dir); },
      .add_shortcut_facility = native::add_hotkey_facility,
      .register_shortcut = [&] { return native::register_timer_hotkey(context); },
  };
  if (auto ready = setup(context, steps); !ready)
    return abandon("Failed to setup app: error encountered during setup hook: " + ready.error());

  gtk_main();
  return app.exit_code();
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv);
}
