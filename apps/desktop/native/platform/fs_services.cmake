# File services: the recursive inotify watcher, the desktop trash (GIO) and the folder picker.
add_library(tavo_fs_watcher STATIC ${CMAKE_CURRENT_LIST_DIR}/watcher.cpp)
target_link_libraries(tavo_fs_watcher PUBLIC tavo_common)

pkg_check_modules(TAVO_GIO REQUIRED IMPORTED_TARGET gio-2.0)
add_library(tavo_trash STATIC ${CMAKE_CURRENT_LIST_DIR}/trash.cpp)
target_link_libraries(tavo_trash PUBLIC tavo_common PRIVATE PkgConfig::TAVO_GIO)

# The picker and save-dialog interfaces are header-only; the GTK dialogs exist only in the
# window build.
add_library(tavo_folder_picker INTERFACE)
target_link_libraries(tavo_folder_picker INTERFACE tavo_common)
if(TAVO_APP)
  pkg_check_modules(TAVO_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  add_library(tavo_folder_picker_gtk STATIC ${CMAKE_CURRENT_LIST_DIR}/folder_picker_gtk.cpp)
  target_link_libraries(tavo_folder_picker_gtk PUBLIC tavo_folder_picker PRIVATE PkgConfig::TAVO_GTK3)
  add_library(tavo_save_dialog_gtk STATIC ${CMAKE_CURRENT_LIST_DIR}/save_dialog_gtk.cpp)
  target_link_libraries(tavo_save_dialog_gtk PUBLIC tavo_common PRIVATE PkgConfig::TAVO_GTK3)
endif()

tavo_add_gtest(tavo_fs_services_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/watcher_test.cpp ${CMAKE_CURRENT_LIST_DIR}/trash_test.cpp
  LIBS tavo_fs_watcher tavo_trash)
