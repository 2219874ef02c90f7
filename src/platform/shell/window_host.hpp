#pragma once
// The window host: GTK 3 windows with a WebKitGTK 4.1 web view each. The page is served from the
// program's files on the custom scheme "velmora" (velmora://app/<path>); the bridge script is a
// user script of the main frame; commands come in through the script message handler "velmora";
// replies and events go out by script evaluation. Navigation is locked to the app origin.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell/shell.hpp"

namespace velmora::platform::shell {

inline constexpr const char* kAppScheme = "velmora";
inline constexpr const char* kAppOrigin = "velmora://app";

struct WindowHostOptions {
#ifdef NDEBUG
  bool devtools = false;
#else
  bool devtools = true;
#endif
};

/// True when GTK can open a display (initialises GTK on the first call; main thread).
bool display_available();

/// Switches F10 menu-bar activation off for a GtkWindow* (main thread).
bool disable_menu_key_activation(void* gtk_window);
/// Switches WebKitGTK's own accelerators off for a WebKitWebView* (main thread): the built-in
/// context menu (reload, back, forward, inspect) and caret browsing.
core::Result<void> disable_browser_accelerators(void* webkit_web_view);

class WindowHost final : public WindowBackend {
 public:
  WindowHost(Shell& shell, WindowHostOptions options = {});
  ~WindowHost() override;

  /// The GTK main loop on the calling (main) thread: creates the configured windows hidden, runs
  /// the set-up hook, runs until quit, delivers the Exit run event; returns the exit code.
  int run();

  Shell& shell() const { return shell_; }

  bool has_window(std::string_view label) const override;
  core::Result<void> create_window(const WindowConfig& config) override;
  core::Result<void> show_window(std::string_view label) override;
  core::Result<void> focus_window(std::string_view label) override;
  core::Result<void> destroy_window(std::string_view label) override;
  core::Result<bool> window_visible(std::string_view label) const override;
  /// From the GDK window's state: iconified or withdrawn (an unrealised window counts as withdrawn).
  core::Result<bool> window_minimised(std::string_view label) const override;
  core::Result<void> start_dragging(std::string_view label) override;
  core::Result<std::pair<int, int>> inner_size(std::string_view label) const override;
  core::Result<void> set_size(std::string_view label, int width, int height) override;
  core::Result<double> scale_factor(std::string_view label) const override;
  void post_to_page(std::string_view label, std::string message) override;
  void post_to_all_pages(std::string message) override;
  void run_on_main(std::function<void()> task) override;
  void quit(int code) override;
  void* native_window(std::string_view label) const override;
  void* native_webview(std::string_view label) const override;

  struct Impl;

 private:
  Shell& shell_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform::shell
