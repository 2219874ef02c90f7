/*
 * Calls a function once a GTK window is mapped; while it waits, the signal connection owns the
 * heap-allocated `Pending` and deletes it when it goes.
 */
#include "app/window/first_map.hpp"

#include <gtk/gtk.h>

namespace velmora::app::window {
namespace {

struct Pending {
  std::function<void()> on_mapped;
  gulong handler = 0;
};

gboolean on_map_event(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // Moved out first because the disconnect frees `pending`. Calling it only after the disconnect
  // means an event loop run inside it cannot fire this handler again.
  auto fn = std::move(pending->on_mapped);
  // Disconnecting frees `pending` through the closure's destroy notify.
  g_signal_handler_disconnect(widget, pending->handler);
  if (fn) fn();
  return FALSE;  // other handlers still see the event
}

}  // namespace

bool when_mapped(void* gtk_window, std::function<void()> on_mapped) {
  if (!gtk_window || !GTK_IS_WIDGET(gtk_window)) return false;
  auto* widget = GTK_WIDGET(gtk_window);
  if (gtk_widget_get_mapped(widget)) {
    if (on_mapped) on_mapped();
    return true;
  }
  auto* pending = new Pending{std::move(on_mapped), 0};
  pending->handler = g_signal_connect_data(widget, "map-event", G_CALLBACK(on_map_event), pending,
                                           [](gpointer d, GClosure*) { delete static_cast<Pending*>(d); },
                                           GConnectFlags(0));
  return true;
}

}  // namespace velmora::app::window
