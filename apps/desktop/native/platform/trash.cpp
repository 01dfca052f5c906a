#include "platform/trash.hpp"

#include <gio/gio.h>

namespace tavo::platform {

std::expected<void, std::string> move_to_trash(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const gboolean ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (ok) return {};
  std::string message = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return std::unexpected(std::move(message));
}

}  // namespace tavo::platform
