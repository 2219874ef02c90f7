#pragma once
// Notice of the moment a GTK window is actually on screen: showing a window only asks the display
// to map it, and the map arrives later through the event loop.
#include <functional>

namespace velmora::app::window {

/// Runs `on_mapped` once, on the main thread, when the GtkWidget* `gtk_window` is next mapped by
/// the display, or at once when it is mapped already. Returns false (and runs nothing) when the
/// pointer is not a GTK widget. A window destroyed before it maps never runs `on_mapped`.
/// Main thread only.
bool when_mapped(void* gtk_window, std::function<void()> on_mapped);

}  // namespace velmora::app::window
