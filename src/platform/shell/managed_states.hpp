#pragma once
// Shared objects that start-up registers with the shell and that commands take by type.
#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>

#include "core/result.hpp"

namespace velmora::platform::shell {

/// The full, demangled name of a type ("velmora::commands::UiWatchdogState").
std::string type_name(const std::type_info& type);

class ManagedStates {
 public:
  /// Registers the one value of type T. Registering a type twice is a programming error and
  /// throws std::logic_error ("state for type '{}' is already being managed").
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::any(std::move(value)));
    if (!inserted) throw std::logic_error("state for type '" + type_name(typeid(T)) + "' is already being managed");
  }

  /// The registered value, or the error "state() called before manage() for {}" (type name).
  template <typename T>
  core::Result<std::shared_ptr<T>> state() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return core::err("state() called before manage() for " + type_name(typeid(T)));
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::any> states_;
};

}  // namespace velmora::platform::shell
