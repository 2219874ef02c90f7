#pragma once
// The bridge core shared by both page hosts (the GTK window host and the loopback host).
//
// The page talks to the back end with JSON messages:
//   page → back end  {"kind":"invoke","id":N,"cmd":"name","args":{…}}
//                    {"kind":"emit","event":"name","payload":…}
//   back end → page  {"kind":"reply","id":N,"ok":true,"value":…} | {"kind":"reply","id":N,"ok":false,"error":"text"}
//                    {"kind":"event","event":"name","payload":…}
// Names beginning with "shell:" are the shell's own commands and are checked against the
// capability; every other name goes to the program's invoke handler.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "core/result.hpp"
#include "platform/shell/invoke.hpp"
#include "platform/shell/managed_states.hpp"
#include "platform/shell/page_storage.hpp"
#include "platform/shell/task_pool.hpp"

namespace velmora::platform::shell {

struct AppInfo {
  std::string identifier;  // "com.velmora.free"
  std::string name;        // product name
  std::string version;     // program version as the shell sees it
};

struct WindowConfig {
  std::string label;
  std::string page;  // path of the page in the served files, without the leading "/"
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool focus = true;
  std::uint32_t background_rgba = 0xffffffff;  // 0xRRGGBBAA
};

/// The shell commands that the page of one window may call.
struct Capability {
  std::string window_label;
  std::set<std::string, std::less<>> allowed;
};

/// One file served to the page: its bytes (already decompressed) and content type.
struct ServedFile {
  std::string content_type;
  std::string body;
};
/// Looks a request path (percent-decoded, beginning with "/") up in the program's files.
using FileLookup = std::function<std::optional<ServedFile>(std::string_view path)>;

/// Run events of the application loop.
struct RunEvent {
  enum class Kind { ExitRequested, Exit } kind;
  std::optional<int> exit_code;          // ExitRequested only
  std::function<void()> prevent_exit;    // ExitRequested only
};

/// What a page host provides: windows by label, a way to reach the page, the main thread.
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  virtual bool has_window(std::string_view label) const = 0;
  virtual core::Result<void> create_window(const WindowConfig& config) = 0;
  virtual core::Result<void> show_window(std::string_view label) = 0;
  virtual core::Result<void> focus_window(std::string_view label) = 0;
  virtual core::Result<void> destroy_window(std::string_view label) = 0;
  virtual core::Result<bool> window_visible(std::string_view label) const = 0;
  /// Whether the window is minimised (iconified, or withdrawn by the desktop). A host whose
  /// windows cannot be minimised answers false for a window it has.
  virtual core::Result<bool> window_minimised(std::string_view label) const {
    if (!has_window(label)) return core::err("no such window");
    return false;
  }
  virtual core::Result<void> start_dragging(std::string_view label) = 0;
  /// Inner size in logical pixels.
  virtual core::Result<std::pair<int, int>> inner_size(std::string_view label) const = 0;
  virtual core::Result<void> set_size(std::string_view label, int width, int height) = 0;
  virtual core::Result<double> scale_factor(std::string_view label) const = 0;
  /// Sends one message text to the page(s) of `label` (any thread).
  virtual void post_to_page(std::string_view label, std::string message) = 0;
  /// Sends one message text to every page (any thread).
  virtual void post_to_all_pages(std::string message) = 0;
  /// Runs `task` on the main thread (any thread).
  virtual void run_on_main(std::function<void()> task) = 0;
  /// Ends the event loop with `code` (main thread).
  virtual void quit(int code) = 0;
  /// The native window and web view of `label` (GtkWindow*, WebKitWebView*), or nullptr.
  virtual void* native_window(std::string_view label) const { return nullptr; }
  virtual void* native_webview(std::string_view label) const { return nullptr; }
};

struct ShellConfig {
  AppInfo app;
  std::vector<WindowConfig> windows;
  Capability capability;
  FileLookup files;
  /// The windows' default icon: 32 x 32 RGBA pixels (4096 bytes), or empty.
  std::vector<std::uint8_t> default_icon_rgba;
  std::size_t async_workers = 4;
  /// Program commands whose bodies may run on any thread and whose answer counts when it arrives
  /// (the stuck-note watchdog's answers): a host may run them as soon as it reads them instead of
  /// queueing them behind other pages' messages for the main loop.
  std::set<std::string, std::less<>> arrival_commands;
  /// Where the page's remembered choices are kept (`shell:storage.load` and `shell:storage.set`);
  /// none: those commands answer that nothing is kept.
  std::optional<std::filesystem::path> page_storage_file;
};

class Shell final : public core::EventSink {
 public:
  using EventHandler = std::function<void(const nlohmann::json& payload)>;
  using RunEventHandler = std::function<void(Shell&, RunEvent&)>;
  using ListenerId = std::uint64_t;

  explicit Shell(ShellConfig config);
  ~Shell() override;

  const ShellConfig& config() const { return config_; }
  ManagedStates& states() { return states_; }

  void set_invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }
  void set_run_event_handler(RunEventHandler handler) { run_event_handler_ = std::move(handler); }
  /// Called on the main thread when a page connection closes, after every message it sent.
  void set_connection_closed_handler(std::function<void(std::uint64_t connection)> handler) {
    connection_closed_handler_ = std::move(handler);
  }
  /// Called once by the host when its loop starts, after the configured windows exist.
  void set_setup_hook(std::function<void(Shell&)> hook) { setup_hook_ = std::move(hook); }

  /// The host attaches itself before running; nullptr detaches.
  void attach_backend(WindowBackend* backend);
  WindowBackend* backend() const { return backend_.load(); }
  /// Host side: the loop started and the configured windows exist.
  void run_setup_hook();

  // Events from the page. Handlers run on the main thread.
  ListenerId listen(std::string event, EventHandler handler);
  /// A listener that is removed before it handles its first event.
  ListenerId once(std::string event, EventHandler handler);
  void unlisten(ListenerId id);
  /// Delivers an event as if a page had emitted it (main thread).
  void dispatch_page_event(std::string_view event, const nlohmann::json& payload);

  /// Back end → every page (any thread).
  core::Result<void> emit(std::string_view name, const nlohmann::json& payload) override;
  core::Result<void> emit_ordered(std::string_view name, const nlohmann::ordered_json& payload) override;

  // Windows by label.
  bool has_window(std::string_view label) const;
  core::Result<void> create_window(const WindowConfig& config);
  core::Result<void> show_window(std::string_view label);
  core::Result<void> focus_window(std::string_view label);
  core::Result<void> destroy_window(std::string_view label);
  core::Result<bool> window_visible(std::string_view label) const;
  core::Result<bool> window_minimised(std::string_view label) const;

  /// Runs `task` on the main thread (any thread). Dropped when no host runs.
  core::Result<void> run_on_main(std::function<void()> task);
  /// Runs `task` on the asynchronous runtime (any thread).
  void spawn_task(std::function<void()> task);

  /// A request to end the loop (the page closed the last window, or the program asked). Passes
  /// an ExitRequested event to the run-event handler, which may prevent it; returns whether the
  /// exit goes ahead (the host then quits and sends Exit).
  bool request_exit(std::optional<int> code);
  /// Host side: the loop has ended; delivers the Exit event.
  void deliver_exit_event();

  /// Handles one message text from the page of window `label` (main thread). Messages from other
  /// than the main frame must not reach here.
  /// `reply_to_sender` carries the replies back to the sending page; when empty they go to the
  /// page of `label` through the backend.
  /// `connection` names the page connection (InvokeMessage::connection).
  void handle_page_message(std::string_view label, std::string_view text,
                           std::function<void(std::string)> reply_to_sender = {}, std::uint64_t connection = 0);
  /// Host side, any thread: when `text` is a call of one of the arrival commands, handles it now,
  /// on the calling thread, as handle_page_message would, and returns true; otherwise touches
  /// nothing and returns false (the message then goes to the main loop as usual).
  bool handle_on_arrival(std::string_view label, std::string_view text, std::function<void(std::string)> reply_to_sender,
                         std::uint64_t connection);
  /// Host side: page connection `connection` closed (main thread).
  void page_connection_closed(std::uint64_t connection);

  /// The folder of the shell's own logs: $XDG_DATA_HOME (else ~/.local/share)/<identifier>/logs.
  std::optional<std::filesystem::path> app_log_dir() const;
  /// The shell's data folder for the web view (local storage): …/<identifier>/webview.
  std::optional<std::filesystem::path> webview_data_dir() const;
  /// The page's remembered choices, or nullptr when the configuration names no file.
  PageStorage* page_storage() const { return page_storage_.get(); }

 private:
  struct Listener {
    std::string event;
    EventHandler handler;
    bool once;
  };
  void run_shell_command(std::string_view label, const std::string& name, const nlohmann::json& args,
                         const Responder& responder);

  ShellConfig config_;
  ManagedStates states_;
  InvokeHandler invoke_handler_;
  RunEventHandler run_event_handler_;
  std::function<void(Shell&)> setup_hook_;
  std::function<void(std::uint64_t)> connection_closed_handler_;
  std::atomic<WindowBackend*> backend_{nullptr};
  std::mutex listeners_mutex_;
  std::map<ListenerId, Listener> listeners_;
  ListenerId next_listener_ = 1;
  std::unique_ptr<TaskPool> pool_;
  std::unique_ptr<PageStorage> page_storage_;
};

/// Percent-decodes a URL path ("%20" → " "). None for a malformed escape or a decoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

/// Opens an http(s) address with the desktop's handler (xdg-open, started from an argument
/// vector). Any other scheme is refused.
core::Result<void> open_link(std::string_view url);

/// Replaces the running program with a fresh copy of itself (same arguments).
core::Result<void> restart_process();

/// The local data root: $XDG_DATA_HOME, else $HOME/.local/share.
std::optional<std::filesystem::path> local_data_root();

}  // namespace velmora::platform::shell
