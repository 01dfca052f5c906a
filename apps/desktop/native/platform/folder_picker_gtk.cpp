/*
 * Shows the folder dialog on the GTK thread while a worker thread waits for the answer.
 * pick_folder queues show with a heap-allocated Request, show connects on_response, and
 * on_response sends the result through the shared OneShot and frees the request.
 */
#include "platform/folder_picker_gtk.hpp"

#include <gtk/gtk.h>

#include "common/channel.hpp"

namespace tavo::platform {
namespace {

struct Request {
  GtkWindow* parent;
  std::string start;
  std::shared_ptr<OneShot<std::optional<std::string>>> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* req = static_cast<Request*>(data);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // An accepted choice without a local filename leaves chosen empty, the same result as
    // cancelling.
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::string(name);
      g_free(name);
    }
  }
  req->done->set(std::move(chosen));
  g_object_unref(dialog);
  delete req;
}

gboolean show(gpointer data) {
  auto* req = static_cast<Request*>(data);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      nullptr, req->parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  // Without a folder of its own the chooser opens on its empty "Recent" list.
  if (!req->start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), req->start.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), req);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

class GtkFolderPicker final : public FolderPicker {
 public:
  GtkFolderPicker(GtkWindow* parent, std::function<std::optional<std::string>()> start_folder)
      : parent_(parent), start_folder_(std::move(start_folder)) {}

  std::expected<std::optional<std::string>, std::string> pick_folder() override {
    auto done = std::make_shared<OneShot<std::optional<std::string>>>();
    // The default context belongs to the GTK thread, so show is queued there; on that thread
    // itself, wait would block the loop that must deliver the response. start() runs here, on the
    // calling thread.
    g_main_context_invoke(nullptr, show, new Request{parent_, start(), done});
    auto chosen = done->wait();
    // An empty wait is a failure, while a cancelled dialog arrives as a value holding no folder.
    if (!chosen) return std::unexpected(std::string("receiving on a closed channel"));
    return *chosen;
  }

 private:
  std::string start() const {
    std::optional<std::string> folder = start_folder_ ? start_folder_() : std::nullopt;
    // A folder that no longer exists falls back to home; if home is unknown too, the empty text
    // makes show set no folder.
    if (folder && g_file_test(folder->c_str(), G_FILE_TEST_IS_DIR)) return *folder;
    const gchar* home = g_get_home_dir();
    return home ? std::string(home) : std::string();
  }

  GtkWindow* parent_;
  std::function<std::optional<std::string>()> start_folder_;
};

}  // namespace

std::shared_ptr<FolderPicker> make_gtk_folder_picker(GtkWindow* parent,
                                                     std::function<std::optional<std::string>()> start_folder) {
  return std::make_shared<GtkFolderPicker>(parent, std::move(start_folder));
}

}  // namespace tavo::platform
