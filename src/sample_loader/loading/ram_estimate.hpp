#pragma once
// Memory estimate of a tone without decoding, the stored plan that follows from it (downsample to
// the device rate and store as 16-bit when memory is short) and the user's confirmation of large
// plans (event "instrument-ram-confirm").
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "platform/memory_status.hpp"
#include "sample_loader/instrument_samples.hpp"
#include "sample_loader/loading/sample_store.hpp"

namespace velmora::sample_loader::loading {

inline constexpr std::string_view kRamTarget = "velmora::sample_loader::ram_estimate";
inline constexpr std::uint64_t kAutoNativeThreshold = 1610612736ull;   // 1.5 GiB
inline constexpr std::uint64_t kAutoAvailableLimit = 8589934592ull;    // 8 GiB
inline constexpr std::uint64_t kConfirmThreshold = 2147483648ull;      // 2 GiB

enum class RamPolicy : std::uint8_t { Auto = 0, Force = 1, Off = 2 };

/// "force" gives Force, "off" gives Off (any letter case), anything else Auto.
RamPolicy ram_policy_from_text(std::string_view text);
std::string_view ram_policy_name(RamPolicy policy);

/// What the estimate reads from the rest of the program; the application fills it in.
struct RamEnvironment {
  RamPolicy policy = RamPolicy::Auto;
  std::function<platform::MemoryStatus()> memory = [] { return platform::read_memory_status(); };
  std::function<std::uint32_t()> device_rate = [] { return 48000u; };
  /// Where `instrument-ram-confirm` goes; nothing is sent while it is null.
  std::shared_ptr<core::EventSink> events;
  /// A copy of the second library location, if one is set: a piano there without its own noise
  /// folder takes the main library's. Null means none.
  std::function<std::optional<std::filesystem::path>()> second_location;
  std::optional<std::filesystem::path> second_location_now() const {
    return second_location ? second_location() : std::nullopt;
  }
};

struct RamEstimate {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> file_rates;
  std::optional<std::uint32_t> downsample_to;
  std::uint64_t bytes_after = 0;
  bool store_i16 = false;
  bool needs_confirm = false;
  std::uint64_t bytes_native_f32 = 0;
  std::uint64_t gap_bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t total_ram_bytes = 0;
  std::uint64_t available_ram_bytes = 0;
  std::uint32_t device_rate = 0;
};

/// The decision table over a finished scan: native figures, conversion target, 16-bit storage and
/// confirmation by the policy, the machine's memory and the device rate.
RamEstimate decide_ram_plan(std::vector<std::pair<std::uint32_t, std::uint64_t>> file_rates, std::uint64_t file_bytes,
                            std::uint64_t gap_bytes, std::uint64_t file_count, platform::MemoryStatus memory,
                            std::uint32_t device_rate, RamPolicy policy);

/// `scanned`, when given, is the tone's own folder scan (`scan_instrument_samples` of its folder
/// and noise folder), which the caller has just made; the estimate then does not scan it again.
RamEstimate estimate_tone_ram(SampleLibrary& library, const std::filesystem::path& root, Tone tone,
                              const RamEnvironment& env,
                              const std::vector<instrument_samples::ScannedSample>* scanned = nullptr);

DecodeOptions decode_options_for_tone(SampleLibrary& library, const std::filesystem::path& root, Tone tone,
                                      const RamEnvironment& env,
                                      const std::vector<instrument_samples::ScannedSample>* scanned = nullptr);

/// True when the load must wait for the user's approval; sends the event once per tone.
bool announce_ram_confirm(SampleLibrary& library, const std::filesystem::path& root, Tone tone,
                          const DecodeOptions& plan, bool emit, const RamEnvironment& env);

/// JSON pieces of the estimate and the confirmation payload: "fileRates" ([{"rate", "bytes"}, ...]
/// in ascending rate), "downsampleTo" (the rate or null) and "mode" ("auto", "force", "off").
nlohmann::ordered_json ser_file_rates(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& file_rates);
nlohmann::json ser_downsample_to(const std::optional<std::uint32_t>& downsample_to);
nlohmann::json ser_ram_policy_mode(RamPolicy policy);

/// The estimate as the page sees it (without "tone"), or the confirmation payload ("tone" first,
/// then the plan's figures); members in the order the page documents.
nlohmann::ordered_json ram_estimate_json(const RamEstimate& estimate, RamPolicy policy);
nlohmann::ordered_json ram_confirm_payload(Tone tone, const RamEstimate& estimate, const DecodeOptions& plan,
                                           RamPolicy policy);

}  // namespace velmora::sample_loader::loading
