// The operating-system description of bug reports: system name, distribution and kernel, processor.
#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "core/text.hpp"
#include "platform/desktop/desktop.hpp"

namespace velmora::platform::desktop {
namespace {

// The value of KEY=VALUE in an os-release text, with one pair of surrounding quotes removed.
std::string os_release_value(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  // `<=` lets the loop run once more on an empty tail after a final newline. The last step sets
  // `pos` to size + 1, which ends it.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // The length test comes first so that `line[key.size()]` is in range. Requiring '=' right
    // after the key stops "NAME" from matching a longer key that merely begins with it.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      std::string_view v = line.substr(key.size() + 1);
      // `"Debian 12"` in quotes becomes Debian 12. The size test leaves a lone quote character as
      // it is, and escapes inside the quotes are not decoded.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    pos = end + 1;
  }
  return {};
}

std::string read_small_file(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  if (text.size() > 65536) text.resize(65536);
  return text;
}

}  // namespace

// "Debian 12" with kernel "6.1" gives "Debian 12 (6.1)". With only one of the two known, that one
// stands alone; with neither, the result is empty.
std::string os_version_text(std::string_view os_release_text, std::string_view kernel_release) {
  std::string name = os_release_value(os_release_text, "PRETTY_NAME");
  if (name.empty()) name = os_release_value(os_release_text, "NAME");
  if (!name.empty() && !kernel_release.empty()) return name + " (" + std::string(kernel_release) + ")";
  if (!name.empty()) return name;
  return std::string(kernel_release);
}

OsParts os_parts() {
  OsParts parts;
  parts.system = "linux";
  struct utsname u {};
  std::string release, machine;
  // If uname fails, both strings stay empty and the description simply lacks kernel and processor.
  if (uname(&u) == 0) {
    release = u.release;
    machine = u.machine;
  }
  std::string os_release = read_small_file("/etc/os-release");
  if (os_release.empty()) os_release = read_small_file("/usr/lib/os-release");
  parts.version = os_version_text(os_release, release);
  parts.arch = machine;
  return parts;
}

std::string os_text(const OsParts& parts) {
  std::string out;
  for (const std::string* p : {&parts.system, &parts.version, &parts.arch}) {
    // Blank parts add no separator: "linux", "" and "x86_64" give "linux x86_64".
    if (core::trim(*p).empty()) continue;
    if (!out.empty()) out += ' ';
    out += *p;
  }
  return out;
}

}  // namespace velmora::platform::desktop
