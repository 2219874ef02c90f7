/*
 * Builds contacts and whole frames by value, so a test can write engine input inline and name just
 * the fields it cares about.
 */
#pragma once
// Frame builders for the trackpad tests.
#include <initializer_list>

#include "trackpad_io/touch_frame.hpp"

namespace velmora::trackpad_viz::testing {

inline trackpad_io::TouchContact finger(std::uint32_t id, float x, float y, float size = 0.5f,
                                        float vy = 0, bool tip = true) {
  return trackpad_io::TouchContact{id, x, y, size, vy, tip};
}

// `t` is in seconds: the frame processing multiplies it by 1000 for millisecond timestamps.
inline trackpad_io::TouchFrame frame(double t, std::initializer_list<trackpad_io::TouchContact> c,
                                     bool button_down = false, bool button_up = false) {
  return trackpad_io::TouchFrame{std::vector<trackpad_io::TouchContact>(c), t, button_down,
                                 button_up};
}

}  // namespace velmora::trackpad_viz::testing
