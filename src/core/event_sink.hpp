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
};

}  // namespace velmora::core
