#pragma once
// Save dialog over GtkFileChooserNative (the portal's dialog where one is available).
#include <memory>

#include "platform/save_dialog.hpp"

typedef struct _GtkWindow GtkWindow;

namespace tavo::platform {

// The dialog runs on the GTK main context, transient for `parent` (may be null).
std::shared_ptr<SaveDialog> make_gtk_save_dialog(GtkWindow* parent);

}  // namespace tavo::platform
