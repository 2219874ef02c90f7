/*
 * Computes how far a note lies from equal temperament in a given tuning system. The note and
 * anchor are reduced to a scale degree 0..11, the degree selects a pitch in cents from a constant
 * table, and the equal-tempered pitch of that degree is subtracted. The equal divisions of the
 * octave have no table of their own: they snap the `kJust5` pitch to their nearest step.
 */
#include "voice_manager/source/tuning.hpp"

#include <array>
#include <cmath>

namespace velmora::voice_manager {
namespace {

using Table = std::array<float, 12>;

// Each table holds cents above the reference pitch class, indexed by degree, and starts at 0 so
// that the reference itself is not shifted.
constexpr Table kJust5{0.00f, 111.73f, 203.91f, 315.64f, 386.31f, 498.04f,
                       590.22f, 701.96f, 813.69f, 884.36f, 996.09f, 1088.27f};
// Differs from `kJust5` only at degrees 6 and 10.
constexpr Table kJust7{0.00f, 111.73f, 203.91f, 315.64f, 386.31f, 498.04f,
                       582.51f, 701.96f, 813.69f, 884.36f, 968.83f, 1088.27f};
constexpr Table kPythagorean{0.00f, 90.22f, 203.91f, 294.13f, 407.82f, 498.04f,
                             611.73f, 701.96f, 792.18f, 905.87f, 996.09f, 1109.78f};
constexpr Table kMeantoneQuarter{0.00f, 117.11f, 193.16f, 310.26f, 386.31f, 503.42f,
                                 579.47f, 696.58f, 813.69f, 889.74f, 1006.84f, 1082.89f};
constexpr Table kWerckmeister3{0.00f, 90.22f, 192.18f, 294.13f, 390.22f, 498.04f,
                               588.27f, 696.09f, 792.18f, 888.27f, 996.09f, 1092.18f};
constexpr Table kKirnberger3{0.00f, 90.22f, 193.16f, 294.13f, 386.31f, 498.04f,
                             590.22f, 696.58f, 792.18f, 889.74f, 996.09f, 1088.27f};
constexpr Table kVallotti{0.00f, 94.13f, 196.09f, 298.04f, 392.18f, 501.96f,
                          592.18f, 698.04f, 796.09f, 894.13f, 1000.00f, 1090.22f};
constexpr Table kYoung2{0.00f, 90.22f, 196.09f, 294.13f, 392.18f, 498.04f,
                        588.27f, 698.04f, 792.18f, 894.13f, 996.09f, 1090.22f};
// Differs from `kMeantoneQuarter` only at degrees 1 and 8.
constexpr Table kMeantoneQuarterFixed{0.00f, 76.05f, 193.16f, 310.26f, 386.31f, 503.42f,
                                      579.47f, 696.58f, 772.63f, 889.74f, 1006.84f, 1082.89f};

// An octave of 1200 cents divided by 19, 31 and 53.
constexpr float kEdo19Step = 63.157894f;
constexpr float kEdo31Step = 38.70968f;
constexpr float kEdo53Step = 22.64151f;

// Indexed by the enum value, so the order has to follow `TuningSystem`.
constexpr std::array<std::string_view, 14> kNames{
    "TwelveTet", "Just5",  "Just7",  "Pythagorean", "MeantoneQuarter", "Werckmeister3", "Kirnberger3",
    "Vallotti",  "Young2", "Edo19",  "Edo31",       "Edo53",           "JustAdaptive",  "MeantoneQuarterFixed"};

// For example 386.31 / 22.64151 is about 17.06, which rounds to 17 steps, or 384.91 cents.
float snapped(float cents, float step) { return std::round(cents / step) * step; }

}  // namespace

TuningSystem tuning_system_from_id(std::uint8_t id) noexcept {
  return id <= 13 ? static_cast<TuningSystem>(id) : TuningSystem::TwelveTet;
}

std::string_view tuning_system_name(TuningSystem system) noexcept {
  const auto i = static_cast<std::size_t>(system);
  return i < kNames.size() ? kNames[i] : kNames[0];
}

float tuning_offset_cents(std::uint8_t system, std::uint8_t note, std::uint8_t anchor) noexcept {
  if (system == 0 || system > 13) return 0.0f;
  const bool fixed_key = (system >= 5 && system <= 8) || system == 13;
  const int a = fixed_key ? 0 : anchor % 12;
  // Note 60 with anchor 7 gives 0 - 7 = -7, wrapped below to degree 5; without the wrap the table
  // index would be negative.
  int d = note % 12 - a;
  if (d < 0) d += 12;
  float c = 0.0f;
  switch (system) {
    case 1:
    case 12: c = kJust5[d]; break;
    case 2: c = kJust7[d]; break;
    case 3: c = kPythagorean[d]; break;
    case 4: c = kMeantoneQuarter[d]; break;
    case 5: c = kWerckmeister3[d]; break;
    case 6: c = kKirnberger3[d]; break;
    case 7: c = kVallotti[d]; break;
    case 8: c = kYoung2[d]; break;
    case 9: c = snapped(kJust5[d], kEdo19Step); break;
    case 10: c = snapped(kJust5[d], kEdo31Step); break;
    case 11: c = snapped(kJust5[d], kEdo53Step); break;
    case 13: c = kMeantoneQuarterFixed[d]; break;
    default: return 0.0f;
  }
  // Equal temperament puts degree d at 100 * d cents: system 1, note 64, anchor 0 gives 386.31 -
  // 400 = -13.69.
  return c - 100.0f * static_cast<float>(d);
}

}  // namespace velmora::voice_manager
