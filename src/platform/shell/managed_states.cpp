/*
 * Makes type names readable through the C++ ABI demangler.
 */
#include "platform/shell/managed_states.hpp"

#include <cstdlib>
#include <cxxabi.h>

namespace velmora::platform::shell {

// The demangler's malloc'd buffer is copied before free; if demangling fails, the raw type.name()
// is returned.
std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && demangled) ? demangled : type.name();
  std::free(demangled);
  return out;
}

}  // namespace velmora::platform::shell
