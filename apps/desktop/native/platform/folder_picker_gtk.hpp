#pragma once
// Folder picker over GtkFileChooserNative (the portal's dialog where one is available).
#include <memory>

#include "platform/folder_picker.hpp"

typedef struct _GtkWindow GtkWindow;

namespace tavo::platform {

// The dialog runs on the GTK main context, transient for `parent` (may be null).
std::shared_ptr<FolderPicker> make_gtk_folder_picker(GtkWindow* parent);

}  // namespace tavo::platform
