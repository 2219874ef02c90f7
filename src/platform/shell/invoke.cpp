/*
 * Carries the answer to one page call from whichever copy of a responder speaks first to the
 * delivery function, through state that the copies share.
 */
#include "platform/shell/invoke.hpp"

#include <atomic>

#include <fmt/format.h>

namespace velmora::platform::shell {

struct Responder::State {
  std::string command;
  Deliver deliver;
  std::atomic<bool> answered{false};

  void answer(bool ok, std::string text) {
    // The exchange is atomic, so of two threads answering at once only one sees false and
    // delivers.
    if (answered.exchange(true)) return;
    if (deliver) deliver(ok, std::move(text));
  }
  // Runs when the last copy is gone; after an earlier answer it delivers nothing.
  ~State() { answer(false, fmt::format("command {} ended without an answer", command)); }
};

Responder::Responder(std::string command, Deliver deliver) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

void Responder::resolve_json(std::string json_text) const {
  if (state_) state_->answer(true, std::move(json_text));
}

void Responder::resolve(const nlohmann::json& value) const { resolve_json(value.dump()); }

void Responder::reject(std::string error) const {
  if (state_) state_->answer(false, std::move(error));
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

}  // namespace velmora::platform::shell
