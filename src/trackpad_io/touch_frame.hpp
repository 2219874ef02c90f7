#pragma once
// The records the touchpad input hands to the touch engine: one scan of the pad at a time.
#include <cstdint>
#include <vector>

namespace velmora::trackpad_io {

/// One finger as the engine receives it.
struct TouchContact {
  std::uint32_t id = 0;  // contact identifier, stable while the finger stays on the pad
  float x = 0;           // 0..1, 0 at the left edge
  float y = 0;           // 0..1, 0 at the edge nearest the player, 1 at the far edge
  float size = 0;        // 0..1 (0.45 when the pad reports no size); 1.3 marks a palm tool
  float vy = 0;          // vertical speed in y units per second, positive toward the far edge
  bool tip = false;      // the finger touches the surface
};

/// One scan of the pad.
struct TouchFrame {
  std::vector<TouchContact> contacts;  // in frame order
  double time = 0;                     // seconds on the input thread's clock
  bool button_down = false;            // the pad's button went down with this frame
  bool button_up = false;              // it went up with this frame
};

}  // namespace velmora::trackpad_io
