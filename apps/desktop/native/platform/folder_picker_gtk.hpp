#pragma once
// Folder picker over GtkFileChooserNative (the portal's dialog where one is available).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/folder_picker.hpp"

typedef struct _GtkWindow GtkWindow;

namespace tavo::platform {

// The dialog runs on the GTK main context, transient for `parent` (may be null). It opens at the
// folder `start_folder` gives (the open vault), else at the home folder.
std::shared_ptr<FolderPicker> make_gtk_folder_picker(GtkWindow* parent,
                                                     std::function<std::optional<std::string>()> start_folder = {});

}  // namespace tavo::platform
