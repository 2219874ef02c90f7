/*
 * Connects page messages to the program and the program to its pages. A message is parsed, then
 * handed to event listeners, to the built-in "shell:" commands or to the program's invoke handler,
 * and its answer travels back through a Responder to the sender or to the window. Window work goes
 * to an attached WindowBackend, which may be missing or change at run time, so each use loads the
 * pointer afresh and checks it. Slow work runs on the shell's task pool, which the destructor ends
 * before the state its tasks use. The path helpers and percent_decode at the end stand apart from
 * this flow.
 */
#include "platform/shell/shell.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "platform/updater/updater.hpp"

namespace velmora::platform::shell {
namespace {

constexpr std::string_view kLog = "velmora::platform::shell";
// Marks the commands answered here; its length is also what run_shell_command cuts off, so
// "shell:app.name" becomes "app.name".
constexpr std::string_view kShellPrefix = "shell:";

// The reply envelope. A result's text is the command's own serialisation and goes into the
// envelope as it is, so its keys stay in the order the command wrote them (a round trip through a
// JSON document would sort them); text that is not valid JSON (ill-formed UTF-8 included) is sent
// as null.
std::string reply_text(const nlohmann::json& id, bool ok, const std::string& text) {
  // The replace handler swaps ill-formed UTF-8 for a replacement character where the default would
  // throw. The id goes back as it came, whether number, text or something else.
  const std::string id_text = id.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (ok) {
    // The text is pasted into the envelope unparsed, so it is checked first: one bad value would
    // break the whole reply. For id 7 and text "null" the result is
    // {"kind":"reply","id":7,"ok":true,"value":null}.
    const bool valid = nlohmann::json::accept(text);
    return fmt::format(R"({{"kind":"reply","id":{},"ok":true,"value":{}}})", id_text,
                       valid ? std::string_view(text) : std::string_view("null"));
  }
  nlohmann::json reply = {{"kind", "reply"}, {"id", id}, {"ok", false}, {"error", text}};
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One updater per shell, made on the page's first updater command from the build's settings (and
// the environment's), so the release found by a check is the one a later download fetches.
std::mutex g_updaters_mutex;
// The key is the shell's address, so an entry must not outlive its shell: another shell could
// later be created at the same address.
std::map<const Shell*, std::shared_ptr<updater::Updater>> g_updaters;

// Looks up and creates under one lock, so two first commands at once still share one updater. The
// caller gets its own shared_ptr and can go on using the updater after the map entry is erased.
std::shared_ptr<updater::Updater> updater_of(Shell& shell) {
  std::lock_guard lock(g_updaters_mutex);
  auto& slot = g_updaters[&shell];
  if (!slot)
    slot = std::make_shared<updater::Updater>(updater::settings_from_configuration(shell.config().app.version), &shell);
  return slot;
}

void forget_updater(const Shell& shell) {
  std::lock_guard lock(g_updaters_mutex);
  g_updaters.erase(&shell);
}

}  // namespace

// The pool's size is read from config_, not from the parameter, which has been moved from by then.
// The page storage is made last because it passes its writes to spawn_task, which needs the pool.
Shell::Shell(ShellConfig config)
    : config_(std::move(config)), pool_(std::make_unique<TaskPool>(config_.async_workers, "async-runtime")) {
  if (config_.page_storage_file)
    page_storage_ = std::make_unique<PageStorage>(
        *config_.page_storage_file, [this](std::function<void()> task) { spawn_task(std::move(task)); },
        PageStorage::Later{},
        // The page says that its choices cannot be kept, and why, until a write succeeds again.
        [this](const std::optional<std::string>& failure) {
          (void)emit("storage-write", failure ? nlohmann::json{{"ok", false}, {"reason", *failure}}
                                              : nlohmann::json{{"ok", true}});
        });
}

// The order matters: with the pool gone no task writes any more, and flush then saves what is
// still pending. The updater is forgotten last, as it was given a pointer to this shell.
// spawn_task must not be called after the reset, since it uses pool_ unchecked.
Shell::~Shell() {
  // The pool finishes running updater tasks (and the page storage's write) before they go.
  pool_.reset();
  if (page_storage_) page_storage_->flush();
  forget_updater(*this);
}

// The shell keeps a bare pointer and does not delete it. The host has to stay alive until null or
// another backend is attached; with null, calls that need a host fail or do nothing.
void Shell::attach_backend(WindowBackend* backend) { backend_.store(backend); }

void Shell::run_setup_hook() {
  if (setup_hook_) setup_hook_(*this);
}

// The id is taken and counted up under the lock, so listeners added from several threads get
// different ones. It is the only handle for unlisten.
Shell::ListenerId Shell::listen(std::string event, EventHandler handler) {
  std::lock_guard lock(listeners_mutex_);
  ListenerId id = next_listener_++;
  listeners_.emplace(id, Listener{std::move(event), std::move(handler), false});
  return id;
}

Shell::ListenerId Shell::once(std::string event, EventHandler handler) {
  std::lock_guard lock(listeners_mutex_);
  ListenerId id = next_listener_++;
  listeners_.emplace(id, Listener{std::move(event), std::move(handler), true});
  return id;
}

// An unknown id, or that of a once listener that has already fired, changes nothing. A handler
// that dispatch_page_event has already copied may still run after this returns.
void Shell::unlisten(ListenerId id) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(id);
}

// Handlers are copied under the lock and called after it is released, so a handler may itself call
// listen, once or unlisten without blocking on the mutex. Once listeners are erased while
// collecting, so two dispatches at the same time cannot both run one.
void Shell::dispatch_page_event(std::string_view event, const nlohmann::json& payload) {
  std::vector<EventHandler> handlers;
  {
    std::lock_guard lock(listeners_mutex_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (it->second.event == event) {
        handlers.push_back(it->second.handler);
        if (it->second.once) {
          // erase already returns the next element; the continue skips the ++it below, which would
          // otherwise pass over one listener.
          it = listeners_.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
  for (auto& h : handlers) h(payload);
}

// Success means that the message was handed to the host, not that a page has received it.
// Ill-formed UTF-8 in the payload is replaced instead of making dump throw.
core::Result<void> Shell::emit(std::string_view name, const nlohmann::json& payload) {
  WindowBackend* b = backend_.load();
  if (!b) return core::err("no page host is running");
  nlohmann::json msg = {{"kind", "event"}, {"event", name}, {"payload", payload}};
  b->post_to_all_pages(msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return {};
}

// Same as emit, but for payloads whose key order counts: ordered_json writes keys as they were
// inserted, while the plain json type sorts them.
core::Result<void> Shell::emit_ordered(std::string_view name, const nlohmann::ordered_json& payload) {
  WindowBackend* b = backend_.load();
  if (!b) return core::err("no page host is running");
  nlohmann::ordered_json msg = {{"kind", "event"}, {"event", name}, {"payload", payload}};
  b->post_to_all_pages(msg.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  return {};
}

bool Shell::has_window(std::string_view label) const {
  WindowBackend* b = backend_.load();
  return b && b->has_window(label);
}

// Loads the pointer once, so the check and the call see the same backend even if another thread
// detaches it in between. It declares b and returns, so it has to be the whole body of a method.
#define VELMORA_WITH_BACKEND(call)                        \
  WindowBackend* b = backend_.load();                     \
  if (!b) return core::err("no page host is running");    \
  return b->call

core::Result<void> Shell::create_window(const WindowConfig& config) { VELMORA_WITH_BACKEND(create_window(config)); }
core::Result<void> Shell::show_window(std::string_view label) { VELMORA_WITH_BACKEND(show_window(label)); }
core::Result<void> Shell::focus_window(std::string_view label) { VELMORA_WITH_BACKEND(focus_window(label)); }
core::Result<void> Shell::destroy_window(std::string_view label) { VELMORA_WITH_BACKEND(destroy_window(label)); }
core::Result<bool> Shell::window_visible(std::string_view label) const { VELMORA_WITH_BACKEND(window_visible(label)); }
core::Result<bool> Shell::window_minimised(std::string_view label) const { VELMORA_WITH_BACKEND(window_minimised(label)); }
#undef VELMORA_WITH_BACKEND

// Returning without error means that the host took the task; whether it has run by then depends on
// the host. Without a host the task is dropped.
core::Result<void> Shell::run_on_main(std::function<void()> task) {
  WindowBackend* b = backend_.load();
  if (!b) return core::err("no page host is running");
  b->run_on_main(std::move(task));
  return {};
}

void Shell::spawn_task(std::function<void()> task) { pool_->spawn(std::move(task)); }

// Asks the run-event handler first, which can stop the exit by calling the event's callback. That
// callback refers to a local variable here, so it must be called before the handler returns.
// Without a code the host quits with 0; false means that the exit was prevented.
bool Shell::request_exit(std::optional<int> code) {
  bool prevented = false;
  RunEvent ev{RunEvent::Kind::ExitRequested, code, [&prevented] { prevented = true; }};
  if (run_event_handler_) run_event_handler_(*this, ev);
  if (prevented) return false;
  if (WindowBackend* b = backend_.load()) b->quit(code.value_or(0));
  return true;
}

// The callback is left empty because at this point the exit can no longer be prevented.
void Shell::deliver_exit_event() {
  RunEvent ev{RunEvent::Kind::Exit, std::nullopt, {}};
  if (run_event_handler_) run_event_handler_(*this, ev);
}

void Shell::page_connection_closed(std::uint64_t connection) {
  if (connection_closed_handler_) connection_closed_handler_(connection);
}

// Entry point for page messages. "emit" goes to the listeners and gets no reply; "invoke" is
// answered through reply_to_sender, or through the attached backend if that function is empty. Any
// other kind is ignored.
void Shell::handle_page_message(std::string_view label, std::string_view text,
                                std::function<void(std::string)> reply_to_sender, std::uint64_t connection) {
  // The core reader limits nesting, so a deeply nested message cannot exhaust the stack when it is
  // copied or printed later.
  auto parsed = core::json::parse(text);
  if (!parsed) {
    core::log::warn(kLog, "[webview] dropped a malformed page message");
    return;
  }
  nlohmann::json msg = std::move(*parsed);
  if (!msg.is_object() || !msg.contains("kind") || !msg["kind"].is_string()) {
    core::log::warn(kLog, "[webview] dropped a malformed page message");
    return;
  }
  const std::string kind = msg["kind"];
  if (kind == "emit") {
    if (!msg.contains("event") || !msg["event"].is_string()) return;
    // Emitting is a shell permission like any other: only the capability's window may do it.
    const Capability& cap = config_.capability;
    if (label != cap.window_label || !cap.allowed.contains("shell:event.emit")) {
      core::log::warn(kLog, "[webview] refused event {} from window {}", msg["event"].get<std::string>(), label);
      return;
    }
    dispatch_page_event(msg["event"].get<std::string>(), msg.value("payload", nlohmann::json()));
    return;
  }
  if (kind != "invoke") return;
  // Without an id the page could not match a reply to its call, so such a message is dropped
  // rather than refused.
  if (!msg.contains("id") || !msg.contains("cmd") || !msg["cmd"].is_string()) return;

  // The label is only a view into the caller's memory, while the answer may be given long after
  // this call. The responder therefore holds its own copies of label and id; it also holds this,
  // so the shell has to be alive when it answers.
  std::string label_copy(label);
  nlohmann::json id = msg["id"];
  std::string command = msg["cmd"];
  // The backend is looked up when the answer is ready: an asynchronous answer may come late.
  Responder responder(command, [this, label_copy, id, reply_to_sender](bool ok, std::string body) {
    if (reply_to_sender) reply_to_sender(reply_text(id, ok, body));
    else if (WindowBackend* b = backend_.load()) b->post_to_page(label_copy, reply_text(id, ok, body));
  });

  nlohmann::json args = msg.contains("args") ? msg["args"] : nlohmann::json::object();
  // Names with the prefix end here, known or not, so the program's invoke handler never sees them
  // and cannot redefine one.
  if (command.starts_with(kShellPrefix)) {
    run_shell_command(label, command, args, responder);
    return;
  }

  InvokeMessage message{command, Payload(std::move(args)), responder, label_copy, connection};
  // The handler returns whether it knows the command. After true the answer is its own duty, now
  // or later; after false, or with no handler set, the page is told that the command was not
  // found.
  bool known = invoke_handler_ && invoke_handler_(message);
  if (!known) responder.reject(fmt::format("Command {} not found", command));
}

// Returns true if the message was handled here, on the calling thread. After false nothing has
// been done with it and the caller still has to pass it on.
bool Shell::handle_on_arrival(std::string_view label, std::string_view text,
                              std::function<void(std::string)> reply_to_sender, std::uint64_t connection) {
  // Only a text that names an arrival command is parsed here; everything else is left untouched.
  const auto& names = config_.arrival_commands;
  if (names.empty()) return false;
  // A cheap search for the quoted name spares most messages the parse. It can match in the wrong
  // place: with "stop" as an arrival command,
  // {"kind":"invoke","cmd":"save","args":{"word":"stop"}} passes here, and the check of cmd below
  // turns it away.
  const bool named = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return text.find(fmt::format("\"{}\"", n)) != std::string_view::npos;
  });
  if (!named) return false;
  auto parsed = core::json::parse(text);
  if (!parsed || !parsed->is_object()) return false;
  const auto kind = parsed->find("kind");
  const auto cmd = parsed->find("cmd");
  if (kind == parsed->end() || *kind != "invoke" || cmd == parsed->end() || !cmd->is_string() ||
      !names.contains(cmd->get<std::string>()))
    return false;
  handle_page_message(label, text, std::move(reply_to_sender), connection);
  return true;
}

void Shell::run_shell_command(std::string_view label, const std::string& name, const nlohmann::json& args,
                              const Responder& responder) {
  const Capability& cap = config_.capability;
  // The full name with its prefix is compared, so the capability must list "shell:storage.load",
  // not "storage.load". The check comes before any command is looked at, so an unknown name that
  // is not listed gets the same refusal.
  if (label != cap.window_label || !cap.allowed.contains(name)) {
    core::log::warn(kLog, "[webview] refused shell command {} from window {}", name, label);
    responder.reject(fmt::format("shell command {} not allowed", name));
    return;
  }
  // May be null: the app and storage commands below work without a host, and only those after them
  // are refused for the lack of one.
  WindowBackend* b = backend_.load();
  // Turns a result without a value into a reply: null on success, otherwise the error text. It
  // captures by reference, so it may only be used before this function returns, not in a spawned
  // task.
  auto answer = [&](const core::Result<void>& r) {
    if (r) responder.resolve_json("null");
    else responder.reject(r.error());
  };
  std::string op = name.substr(kShellPrefix.size());
  if (op == "app.version") return responder.resolve(config_.app.version);
  if (op == "app.name") return responder.resolve(config_.app.name);
  if (op == "app.identifier") return responder.resolve(config_.app.identifier);
  if (op == "app.shell_version") return responder.resolve(std::string("1.0.0"));
  if (op == "app.bundle_type") return responder.resolve(std::string("deb"));
  if (op == "storage.load" || op == "storage.set") {
    if (!page_storage_) return responder.reject("the page's choices are not kept by this program");
    if (op == "storage.load") return responder.resolve(page_storage_->load());
    // The error text of set reaches the page unchanged, for a malformed request as well as for a
    // storage whose last write failed.
    return answer(page_storage_->set(args));
  }
  if (!b) return responder.reject("no page host is running");
  if (op == "window.close" || op == "window.destroy") {
    // The main window is the program: closing it is the program's exit path.
    request_exit(std::nullopt);
    return responder.resolve_json("null");
  }
  if (op == "window.start_dragging") return answer(b->start_dragging(label));
  if (op == "window.is_visible") {
    auto v = b->window_visible(label);
    return v ? responder.resolve(*v) : responder.reject(v.error());
  }
  if (op == "window.inner_size" || op == "window.outer_size") {
    auto v = b->inner_size(label);
    return v ? responder.resolve({{"width", v->first}, {"height", v->second}}) : responder.reject(v.error());
  }
  if (op == "window.scale_factor") {
    auto v = b->scale_factor(label);
    return v ? responder.resolve(*v) : responder.reject(v.error());
  }
  if (op == "window.set_size") {
    // The types are checked first because get<int> would throw on a text and cut off a fraction:
    // 800 is accepted, while 800.5 and "800" are refused.
    if (!args.is_object() || !args.contains("width") || !args.contains("height") ||
        !args["width"].is_number_integer() || !args["height"].is_number_integer())
      return responder.reject("window.set_size needs integer width and height");
    return answer(b->set_size(label, args["width"].get<int>(), args["height"].get<int>()));
  }
  if (op == "process.restart") {
    auto r = restart_process();
    return answer(r);
  }
  if (op.starts_with("updater.")) {
    // Checks and downloads take network time: they run on the asynchronous runtime and answer
    // from there, with progress events through this shell.
    if (op != "updater.check" && op != "updater.download" && op != "updater.install" &&
        op != "updater.download_and_install")
      return responder.reject(fmt::format("shell command {} is not available on this platform", name));
    // The task holds its own reference to the updater and copies of op and responder, because this
    // function has returned by the time the answer is given.
    auto service = updater_of(*this);
    spawn_task([service, op, responder] {
      auto refuse = [&](const std::string& error) {
        core::log::warn(kLog, "[updater] {} failed: {}", op, error);
        responder.reject(error);
      };
      if (op == "updater.check") {
        // The answer has two levels: an error is a failed check, while a result holding nothing
        // means that there is no release to offer and goes to the page as null.
        auto found = service->check();
        if (!found) return refuse(found.error());
        if (!*found) return responder.resolve_json("null");
        return responder.resolve(updater::release_json(**found, service->settings().current_version));
      }
      // The allowed names were checked before the task was spawned, so the last branch can only be
      // updater.download_and_install.
      core::Result<void> r = op == "updater.download"  ? service->download()
                             : op == "updater.install" ? service->install()
                                                       : service->download_and_install();
      if (r) responder.resolve_json("null");
      else refuse(r.error());
    });
    return;
  }
  if (op == "opener.open_url") {
    if (!args.is_object() || !args.contains("url") || !args["url"].is_string())
      return responder.reject("opener.open_url needs a url text");
    return answer(open_link(args["url"].get<std::string>()));
  }
  responder.reject(fmt::format("shell command {} is not available on this platform", name));
}

namespace {
// Unset, empty and relative values all count as missing. A relative one such as "data" would
// otherwise point to a different place for each working directory.
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}
}  // namespace

// An unusable XDG_DATA_HOME is not an error but falls through to HOME: with HOME=/home/user the
// result is /home/user/.local/share. Callers must handle the case where neither is usable.
std::optional<std::filesystem::path> local_data_root() {
  if (auto p = env_path("XDG_DATA_HOME")) return p;
  if (auto home = env_path("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

// Only builds the path and creates nothing. For the identifier com.velmora.test under
// /home/user/.local/share it gives /home/user/.local/share/com.velmora.test/logs.
std::optional<std::filesystem::path> Shell::app_log_dir() const {
  auto root = local_data_root();
  if (!root) return std::nullopt;
  return *root / config_.app.identifier / "logs";
}

std::optional<std::filesystem::path> Shell::webview_data_dir() const {
  auto root = local_data_root();
  if (!root) return std::nullopt;
  return *root / config_.app.identifier / "webview";
}

// Decodes once from left to right, so "a%2Fb" becomes "a/b" and "%2541" becomes "%41", not "A". A
// plus sign stays a plus sign. The result may be ill-formed UTF-8, as any byte but zero can come
// out. One bad escape refuses the whole text.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it, while
      // "%41" has size 3, passes and gives 4 * 16 + 1 = 65, an "A".
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own step then moves past the percent sign.
      i += 2;
    }
    // Tested after decoding, so a raw zero byte and "%00" are both refused. It would cut the text
    // short wherever it is later used as a C string.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

}  // namespace velmora::platform::shell
