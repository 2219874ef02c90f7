/*
 * Turns a recorded text into touch reports and hands them out in order. `from_file` loads the
 * bytes and passes them to `from_text`, which splits lines, has `parse_replay_line` check each one
 * and enforces the time order. One bad line rejects the whole recording, so `next` works on
 * reports that were parsed up front and has only its position to advance.
 */
#include "platform/touchpad/replay_source.hpp"

#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmora::platform::touchpad {
namespace {

// An absent field takes `dflt`, or is an error when there is none. A present field of the wrong
// type is an error even if a default exists.
core::Result<float> unit_number(const nlohmann::json& obj, const char* key, std::optional<float> dflt) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (dflt) return *dflt;
    return tl::make_unexpected(fmt::format("missing field `{}`", key));
  }
  if (!it->is_number()) return tl::make_unexpected(fmt::format("`{}` is not a number", key));
  const double v = it->get<double>();
  if (!std::isfinite(v)) return tl::make_unexpected(fmt::format("`{}` is not finite", key));
  return static_cast<float>(v);
}

}  // namespace

core::Result<RawReport> parse_replay_line(std::string_view line) {
  if (line.size() > kMaxReplayLine) return tl::make_unexpected(std::string("line too long"));
  // The last argument turns exceptions off; a syntax error yields a discarded value, tested next.
  nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return tl::make_unexpected(std::string("not a JSON object"));
  }
  RawReport r;
  auto t = doc.find("t");
  // The order matters: `get<double>` throws on a non-number, so the type is tested before the
  // value is read.
  if (t == doc.end() || !t->is_number() || !std::isfinite(t->get<double>()) || t->get<double>() < 0) {
    return tl::make_unexpected(std::string("`t` must be a non-negative number"));
  }
  r.time = t->get<double>();
  if (auto b = doc.find("button"); b != doc.end()) {
    if (!b->is_boolean()) return tl::make_unexpected(std::string("`button` is not a boolean"));
    r.button = b->get<bool>();
  }
  // A null `count` is treated like an absent one and leaves `contact_count` at its initial value.
  if (auto c = doc.find("count"); c != doc.end() && !c->is_null()) {
    // The test refuses -1 and 2.0 as well as strings. It reads 64 bits so that 4294967296 is
    // caught here instead of wrapping to 0 in the cast.
    if (!c->is_number_unsigned() || c->get<std::uint64_t>() > 0xFFFFFFFFull) {
      return tl::make_unexpected(std::string("`count` is not a 32-bit unsigned integer"));
    }
    r.contact_count = static_cast<std::uint32_t>(c->get<std::uint64_t>());
  }
  auto contacts = doc.find("contacts");
  // Without `contacts` the line is still valid and gives a report with no fingers.
  if (contacts != doc.end()) {
    if (!contacts->is_array()) return tl::make_unexpected(std::string("`contacts` is not an array"));
    for (const auto& c : *contacts) {
      if (!c.is_object()) return tl::make_unexpected(std::string("a contact is not an object"));
      auto id = c.find("id");
      if (id == c.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > 0xFFFFFFFFull) {
        return tl::make_unexpected(std::string("contact `id` is not a 32-bit unsigned integer"));
      }
      ReportContact rc;
      rc.id = static_cast<std::uint32_t>(id->get<std::uint64_t>());
      auto x = unit_number(c, "x", std::nullopt);
      auto y = unit_number(c, "y", std::nullopt);
      auto size = unit_number(c, "size", 0.45f);
      if (!x) return tl::make_unexpected(x.error());
      if (!y) return tl::make_unexpected(y.error());
      if (!size) return tl::make_unexpected(size.error());
      rc.x = *x;
      rc.y = *y;
      rc.size = *size;
      rc.tip = true;
      if (auto tip = c.find("tip"); tip != c.end()) {
        if (!tip->is_boolean()) return tl::make_unexpected(std::string("`tip` is not a boolean"));
        rc.tip = tip->get<bool>();
      }
      // Contacts beyond the limit are dropped silently, but they have been checked by then, so a
      // malformed one still fails the line.
      if (r.contacts.size() < kMaxReportContacts) r.contacts.push_back(rc);
    }
  }
  return r;
}

ReplaySource::ReplaySource(std::vector<RawReport> reports, bool grab_works)
    : reports_(std::move(reports)), grab_works_(grab_works) {}

core::Result<std::unique_ptr<ReplaySource>> ReplaySource::from_text(std::string_view text,
                                                                    bool grab_works) {
  if (text.size() > kMaxReplayBytes) return tl::make_unexpected(std::string("recording too large"));
  std::vector<RawReport> reports;
  std::size_t line_no = 0;
  // Starts at 0, the smallest time the parser accepts. Equal times pass: 0.016, 0.016, 0.010 fails
  // only at the third.
  double last_time = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline; the rest then becomes empty and ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Counts skipped lines too, so the number in an error matches the one an editor shows.
    ++line_no;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // Trailing blanks are gone by now, so a line of spaces counts as empty. A `#` after leading
    // spaces is not a comment and goes to the parser.
    if (line.empty() || line.front() == '#') continue;
    auto r = parse_replay_line(line);
    if (!r) return tl::make_unexpected(fmt::format("line {}: {}", line_no, r.error()));
    if (r->time < last_time) {
      return tl::make_unexpected(fmt::format("line {}: `t` goes backwards", line_no));
    }
    last_time = r->time;
    reports.push_back(std::move(*r));
  }
  return std::make_unique<ReplaySource>(std::move(reports), grab_works);
}

core::Result<std::unique_ptr<ReplaySource>> ReplaySource::from_file(const std::string& path,
                                                                    bool grab_works) {
  // Binary mode keeps the measured size equal to the number of bytes read.
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::make_unexpected(fmt::format("cannot open {}", path));
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  // `tellg` gives -1 on failure. The limit is tested before the buffer is allocated.
  if (size < 0 || static_cast<std::uint64_t>(size) > kMaxReplayBytes) {
    return tl::make_unexpected(fmt::format("{}: recording too large", path));
  }
  in.seekg(0);
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), size);
  // A short read sets the fail state, so a file that shrank meanwhile is refused.
  if (!in) return tl::make_unexpected(fmt::format("cannot read {}", path));
  return from_text(text, grab_works);
}

// Returns at once and ignores the timeout; pacing by `time` is left to the caller. At the end
// `out` is untouched, and further calls keep returning End.
ReadStatus ReplaySource::next(RawReport& out, std::chrono::milliseconds) {
  if (next_ >= reports_.size()) return ReadStatus::End;
  out = reports_[next_++];
  return ReadStatus::Report;
}

// A refused grab leaves `grabbed_` false, while a release succeeds whatever `grab_works_` says.
bool ReplaySource::set_grab(bool on) {
  grabbed_ = on && grab_works_;
  return on ? grab_works_ : true;
}

}  // namespace velmora::platform::touchpad
