#pragma once
// Events from the back end to the page. Low modules take an EventSink; the shell implements it.
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace velmora::core {

class EventSink {
 public:
  virtual ~EventSink() = default;
  /// Sends the event `name` with `payload` to the page (any thread). An error when it cannot.
  virtual Result<void> emit(std::string_view name, const nlohmann::json& payload) = 0;
  /// The same with a payload whose object keys reach the page in the order they were inserted
  /// (a plain JSON document sorts them). Sinks that do not keep an order get the plain document.
  virtual Result<void> emit_ordered(std::string_view name, const nlohmann::ordered_json& payload) {
    return emit(name, nlohmann::json(payload));
  }
};

}  // namespace velmora::core
