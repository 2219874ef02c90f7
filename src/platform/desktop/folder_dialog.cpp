// The folder picker: GTK's native file chooser run on the GTK main loop for a worker thread, or a
// stand-in when there is no display or one has been configured.
#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "core/log.hpp"
#include "platform/desktop/desktop.hpp"

namespace velmora::platform::desktop {
namespace {

constexpr std::string_view kLogTarget = "velmora::platform::desktop";

std::mutex g_stand_in_mutex;
std::optional<FolderPickerStandIn> g_stand_in;

// One dialog request handed from the waiting worker to the GTK main loop.
struct DialogRequest {
  FolderDialogOptions options;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<fs::path> chosen;

  void finish(std::optional<fs::path> result) {
    std::lock_guard lock(mutex);
    chosen = std::move(result);
    done = true;
    done_cv.notify_all();
  }
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<DialogRequest*>(data);
  std::optional<fs::path> result;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      result = fs::path(name);
      g_free(name);
    }
  }
  g_object_unref(dialog);
  request->finish(std::move(result));
}

gboolean show_on_main_loop(gpointer data) {
  auto* request = static_cast<DialogRequest*>(data);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request->options.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (request->options.start_folder) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), request->options.start_folder->c_str());
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

// The stand-in configured through the environment for runs without a display (browser tests):
// VELMORA_PICK_FOLDER names the folder to answer; unset or empty answers "cancelled".
std::optional<fs::path> environment_answer() {
  const char* v = std::getenv("VELMORA_PICK_FOLDER");
  if (!v || !*v) return std::nullopt;
  return fs::path(v);
}

}  // namespace

void set_folder_picker_stand_in(std::optional<FolderPickerStandIn> stand_in) {
  std::lock_guard lock(g_stand_in_mutex);
  g_stand_in = std::move(stand_in);
}

std::optional<fs::path> pick_folder(const FolderDialogOptions& options) {
  {
    std::lock_guard lock(g_stand_in_mutex);
    if (g_stand_in) return g_stand_in->answer;
  }
  // Only the window host opens a display (and then runs the GTK main loop on the main thread);
  // without one there is nowhere to show the dialog.
  if (gdk_display_get_default() == nullptr) {
    static std::once_flag logged;
    std::call_once(logged, [] {
      core::log::info(kLogTarget, "no display: the folder picker answers VELMORA_PICK_FOLDER or cancelled");
    });
    return environment_answer();
  }
  DialogRequest request;
  request.options = options;
  g_main_context_invoke(nullptr, show_on_main_loop, &request);
  std::unique_lock lock(request.mutex);
  request.done_cv.wait(lock, [&] { return request.done; });
  return request.chosen;
}

}  // namespace velmora::platform::desktop
