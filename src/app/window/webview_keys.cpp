/*
 * Each function looks up a native handle through the shell's backend, gives up with a warning when
 * there is none, and otherwise hands the actual switch to the main thread. The result is logged
 * from inside that task, so returning to the caller does not mean the keys are off yet.
 */
#include "app/window/webview_keys.hpp"

#include "core/log.hpp"
#include "platform/shell/window_host.hpp"

namespace velmora::app::window {
namespace {
constexpr std::string_view kLog = "velmora::webview_keys";
}

void webview_keys_off(platform::shell::Shell& shell, std::string_view label) {
  auto* backend = shell.backend();
  void* native = backend ? backend->native_window(label) : nullptr;
  if (!native) {
    // The two causes are told apart by the backend pointer: null means no host, otherwise the host
    // had no handle for this label.
    core::log::warn(kLog, "[webview] no GTK window, keyboard menu mode stays on: {}",
                    backend ? "the window has no native handle" : "no page host is running");
    return;
  }
  auto posted = shell.run_on_main([native] {
    if (platform::shell::disable_menu_key_activation(native)) {
      core::log::info(kLog, "[webview] keyboard menu mode (lone Alt / F10) off");
    } else {
      core::log::warn(kLog, "[webview] could not hook the main window: keyboard menu mode stays on");
    }
  });
  // Covers only a task that could not be handed over; a hook that fails is reported by the task
  // itself.
  if (!posted) {
    core::log::warn(kLog, "[webview] running on the main thread failed, keyboard menu mode stays on: {}",
                    posted.error());
  }
}

void browser_accelerator_keys_off(platform::shell::Shell& shell, std::string_view label) {
  auto* backend = shell.backend();
  void* view = backend ? backend->native_webview(label) : nullptr;
  if (!view) {
    core::log::warn(kLog, "[webview] the request for the platform web view failed, browser accelerator keys stay on: {}",
                    backend ? "the window has no web view" : "no page host is running");
    return;
  }
  auto posted = shell.run_on_main([view] {
    // Unlike the menu key hook, which only answers yes or no, this call returns an error text that
    // goes into the warning.
    auto r = platform::shell::disable_browser_accelerators(view);
    if (r) core::log::info(kLog, "[webview] WebKitGTK browser accelerator keys off");
    else core::log::warn(kLog, "[webview] could not turn WebKitGTK browser accelerator keys off: {}", r.error());
  });
  if (!posted) {
    core::log::warn(kLog, "[webview] the request for the platform web view failed, browser accelerator keys stay on: {}",
                    posted.error());
  }
}

}  // namespace velmora::app::window
