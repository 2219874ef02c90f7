/*
 * Turns a receive error into a view of a string literal; Disconnected leaves the switch for the
 * final return.
 */
#include "core/channel.hpp"

namespace velmora::core {

std::string_view recv_error_text(RecvError e) {
  switch (e) {
    case RecvError::Empty: return "receiving on an empty channel";
    case RecvError::Timeout: return "timed out waiting on channel";
    case RecvError::Disconnected: break;
  }
  return "receiving on an empty and disconnected channel";
}

}  // namespace velmora::core
