#pragma once
// The application icon as PNG images, compiled in from packaging/icons (generated source).
#include <cstddef>
#include <span>

namespace tavo::platform {

struct WindowIcon {
  const unsigned char* data;
  std::size_t size;
};

std::span<const WindowIcon> window_icons();

}  // namespace tavo::platform
