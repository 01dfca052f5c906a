# The process entries: tavo (window, or the loopback bridge with --serve) and tavo-cli (JSON
# lines), both in build/bin. Shared entry code lives in entry/.
add_library(tavo_entry STATIC ${CMAKE_CURRENT_LIST_DIR}/entry/common.cpp)
target_link_libraries(tavo_entry PUBLIC tavo_shell tavo_context tavo_opener tavo_assets_embedded)
if(TARGET tavo_updater_plugin)
  target_link_libraries(tavo_entry PUBLIC tavo_updater_plugin)
  target_compile_definitions(tavo_entry PRIVATE HAVE_TAVO_UPDATER=1)
endif()

add_executable(tavo ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(tavo PRIVATE tavo_entry tavo_loopback tavo_deep_link_bus)
if(TAVO_APP)
  target_link_libraries(tavo PRIVATE tavo_webview tavo_folder_picker_gtk tavo_save_dialog_gtk)
  target_compile_definitions(tavo PRIVATE TAVO_WITH_WINDOW=1)
endif()

add_executable(tavo-cli ${CMAKE_CURRENT_LIST_DIR}/cli_main.cpp)
target_link_libraries(tavo-cli PRIVATE tavo_entry tavo_deep_link_bus)

# Desktop entry registering the deep-link schemes; a copy pointing at this build's binary.
set(TAVO_DESKTOP_MIME "")
foreach(s IN LISTS TAVO_DEEP_LINK_SCHEMES)
  string(APPEND TAVO_DESKTOP_MIME "x-scheme-handler/${s};")
endforeach()
set(TAVO_DESKTOP_EXEC ${CMAKE_BINARY_DIR}/bin/tavo)
configure_file(${CMAKE_SOURCE_DIR}/packaging/tavo.desktop.in
               ${CMAKE_BINARY_DIR}/share/applications/${TAVO_IDENTIFIER}.desktop @ONLY)
set(TAVO_DESKTOP_EXEC tavo)
configure_file(${CMAKE_SOURCE_DIR}/packaging/tavo.desktop.in
               ${CMAKE_BINARY_DIR}/packaging/${TAVO_IDENTIFIER}.desktop @ONLY)
install(TARGETS tavo tavo-cli RUNTIME DESTINATION bin)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${TAVO_IDENTIFIER}.desktop DESTINATION share/applications)

tavo_add_gtest(tavo_cli_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/entry/cli_test.cpp LIBS nlohmann_json::nlohmann_json)
target_compile_definitions(tavo_cli_test PRIVATE TAVO_CLI="$<TARGET_FILE:tavo-cli>")
add_dependencies(tavo_cli_test tavo-cli)
pkg_check_modules(TAVO_CLI_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
tavo_add_gtest(tavo_cli_reopen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/entry/cli_reopen_test.cpp
  LIBS nlohmann_json::nlohmann_json PkgConfig::TAVO_CLI_SQLITE3)
target_compile_definitions(tavo_cli_reopen_test PRIVATE TAVO_CLI="$<TARGET_FILE:tavo-cli>")
add_dependencies(tavo_cli_reopen_test tavo-cli)

# The application icon under the hicolor theme, named by the identifier like the desktop entry's
# Icon key: in the build tree beside the desktop entry, and installed.
foreach(size 16 32 48 64 128 256 512)
  set(dir share/icons/hicolor/${size}x${size}/apps)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/icons/tavo-${size}.png ${CMAKE_BINARY_DIR}/${dir}/${TAVO_IDENTIFIER}.png COPYONLY)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/icons/tavo-${size}.png DESTINATION ${dir} RENAME ${TAVO_IDENTIFIER}.png)
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/packaging/icons/tavo.svg
               ${CMAKE_BINARY_DIR}/share/icons/hicolor/scalable/apps/${TAVO_IDENTIFIER}.svg COPYONLY)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/icons/tavo.svg DESTINATION share/icons/hicolor/scalable/apps
        RENAME ${TAVO_IDENTIFIER}.svg)

# The assistant through tavo-cli against the Gemini stand-in (tests/standin).
pkg_check_modules(TAVO_CLI_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
tavo_add_gtest(tavo_ai_cli_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/entry/ai_cli_test.cpp
  LIBS nlohmann_json::nlohmann_json PkgConfig::TAVO_CLI_HTTPLIB)
target_include_directories(tavo_ai_cli_test PRIVATE ${CMAKE_SOURCE_DIR}/libs/tavo-ai/src)
target_compile_definitions(tavo_ai_cli_test PRIVATE TAVO_CLI="$<TARGET_FILE:tavo-cli>")
add_dependencies(tavo_ai_cli_test tavo-cli)
