/*
 * Shows a GTK save dialog for a caller on another thread and hands back its answer. save_file
 * queues show on the main context with a heap-allocated Request and blocks on the OneShot in it;
 * on_response fills that channel, then frees the dialog and the Request. The main loop must
 * therefore be running elsewhere, and the wait has no time limit.
 */
#include "platform/save_dialog_gtk.hpp"

#include <gtk/gtk.h>

#include "common/channel.hpp"

namespace tavo::platform {
namespace {

struct Request {
  GtkWindow* parent;
  SaveDialogOptions options;
  std::shared_ptr<OneShot<std::optional<std::string>>> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* req = static_cast<Request*>(data);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // A chosen place without a local path has no filename, so its URI is handed back instead.
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::string(name);
      g_free(name);
    } else if (gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::string(uri);
      g_free(uri);
    }
  }
  // On cancel, chosen is still empty, and setting it is what releases the waiting thread.
  req->done->set(std::move(chosen));
  g_object_unref(dialog);
  delete req;
}

gboolean show(gpointer data) {
  auto* req = static_cast<Request*>(data);
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, req->parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const auto& f : req->options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Turns the extension "png" into the pattern "*.png".
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  if (!req->options.file_name.empty()) gtk_file_chooser_set_current_name(chooser, req->options.file_name.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), req);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

class GtkSaveDialog final : public SaveDialog {
 public:
  explicit GtkSaveDialog(GtkWindow* parent) : parent_(parent) {}

  std::expected<std::optional<std::string>, std::string> save_file(const SaveDialogOptions& options) override {
    auto done = std::make_shared<OneShot<std::optional<std::string>>>();
    g_main_context_invoke(nullptr, show, new Request{parent_, options, done});
    auto chosen = done->wait();
    // Separate from a cancel: here no answer came at all, while a cancel is an answer holding no
    // path.
    if (!chosen) return std::unexpected(std::string("receiving on a closed channel"));
    return *chosen;
  }

 private:
  GtkWindow* parent_;
};

}  // namespace

std::shared_ptr<SaveDialog> make_gtk_save_dialog(GtkWindow* parent) { return std::make_shared<GtkSaveDialog>(parent); }

}  // namespace tavo::platform
