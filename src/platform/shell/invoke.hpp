#pragma once
// The invoke message that the shell hands to the program's command handler, and its responder.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::platform::shell {

/// A command's arguments: a JSON value (an object of arguments by key for every program command)
/// or raw bytes.
using Payload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

/// Answers one page call exactly once. Copies share the same call; the first answer wins and later
/// ones are ignored. When the last copy goes away unanswered, the call is rejected so that the
/// page's promise never hangs. Any thread may answer.
class Responder {
 public:
  /// `deliver(ok, text)`: text is the JSON result when ok, else the error text.
  using Deliver = std::function<void(bool ok, std::string text)>;

  Responder() = default;
  Responder(std::string command, Deliver deliver);

  /// Success: `json_text` is the serialised result ("null" when there is none).
  void resolve_json(std::string json_text) const;
  void resolve(const nlohmann::json& value) const;
  void reject(std::string error) const;
  bool answered() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct InvokeMessage {
  std::string command;
  Payload payload = nlohmann::json::object();
  Responder responder;
  /// Label of the window whose page sent the call.
  std::string window_label = "main";
  /// The page connection the call came over: 0 for the window's page, a number of its own for
  /// each socket of the loopback host.
  std::uint64_t connection = 0;
};

/// The program's command handler: true when it knows the command (and then answers, now or from a
/// task); false, leaving the message unanswered, for any other name.
using InvokeHandler = std::function<bool(InvokeMessage& message)>;

}  // namespace velmora::platform::shell
