# Transports over the one command table: the embedded asset table, the generated application
# context, the loopback bridge, the opener and (with TAVO_APP) the GTK/WebKit window.
pkg_check_modules(TAVO_BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(TAVO_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(TAVO_SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(TAVO_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(TAVO_GIO_T REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)

# ---- asset table ----
add_executable(tavo_assets_gen ${CMAKE_CURRENT_LIST_DIR}/assets_gen.cpp)
target_link_libraries(tavo_assets_gen PRIVATE PkgConfig::TAVO_BROTLIENC PkgConfig::TAVO_SODIUM)

add_library(tavo_assets STATIC ${CMAKE_CURRENT_LIST_DIR}/assets.cpp)
target_link_libraries(tavo_assets PUBLIC tavo_common PRIVATE PkgConfig::TAVO_BROTLIDEC)

# tavo_asset_table(<target> <dist-dir> <function>): a library holding the table generated from
# <dist-dir>, rebuilt when a file there changes.
function(tavo_asset_table target dist fn)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dist}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    BYPRODUCTS ${out}
    COMMAND $<TARGET_FILE:tavo_assets_gen> ${dist} ${out} ${fn}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS tavo_assets_gen ${files}
    COMMENT "Embedding ${dist}"
    VERBATIM)
  add_custom_target(${target}_gen DEPENDS ${stamp})
  add_library(${target} STATIC ${out})
  add_dependencies(${target} ${target}_gen)
  target_link_libraries(${target} PUBLIC tavo_assets)
endfunction()

set(TAVO_WEB_DIST ${CMAKE_SOURCE_DIR}/apps/desktop/web/dist CACHE PATH "Front-end build output embedded into the binaries")
if(NOT EXISTS ${TAVO_WEB_DIST}/index.html)
  message(WARNING "apps/desktop/web/dist is missing: build the front end first "
                  "(cd apps/desktop/web && npx vite build); the page will answer 'asset not found'")
  file(MAKE_DIRECTORY ${TAVO_WEB_DIST})
endif()
tavo_asset_table(tavo_assets_embedded ${TAVO_WEB_DIST} embedded_assets)

tavo_asset_table(tavo_assets_fixture ${CMAKE_CURRENT_LIST_DIR}/testdata/assets fixture_assets)
tavo_asset_table(tavo_assets_fixture_no_page ${CMAKE_CURRENT_LIST_DIR}/testdata/assets_no_page fixture_assets_no_page)

# ---- generated application context ----
set(TAVO_PRODUCT_NAME "Tavo" CACHE STRING "Product name")
set(TAVO_IDENTIFIER "zoh.tavo.app" CACHE STRING "Application identifier (selects the build variant)")
set(TAVO_DEV_URL "http://127.0.0.1:5173" CACHE STRING "Front-end development server address")
set(TAVO_DEEP_LINK_SCHEMES "tavo;com.tavo.app" CACHE STRING "URL schemes registered for deep links")
set(TAVO_UPDATER_ENDPOINT "" CACHE STRING "HTTPS address of the update manifest (empty: no updates)")
set(TAVO_UPDATER_PUBKEY "" CACHE STRING "Updater minisign public key, base64 (152 characters)")
set(TAVO_DEEP_LINK_SCHEMES_TEXT "${TAVO_DEEP_LINK_SCHEMES}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/context_config.hpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/platform/context_config.hpp @ONLY)
add_library(tavo_context STATIC ${CMAKE_CURRENT_LIST_DIR}/context.cpp)
target_include_directories(tavo_context PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(tavo_context PUBLIC tavo_platform tavo_assets)

# ---- loopback bridge ----
add_library(tavo_loopback STATIC ${CMAKE_CURRENT_LIST_DIR}/loopback_bridge.cpp)
target_link_libraries(tavo_loopback PUBLIC tavo_platform tavo_assets PRIVATE PkgConfig::TAVO_SODIUM)

# ---- opener (GIO) ----
add_library(tavo_opener STATIC ${CMAKE_CURRENT_LIST_DIR}/opener.cpp)
target_link_libraries(tavo_opener PUBLIC tavo_platform PRIVATE PkgConfig::TAVO_GIO_T)

tavo_add_gtest(tavo_transports_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/assets_test.cpp ${CMAKE_CURRENT_LIST_DIR}/loopback_bridge_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/vault_files_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/opener_test.cpp ${CMAKE_CURRENT_LIST_DIR}/context_test.cpp
  LIBS tavo_assets_fixture tavo_assets_fixture_no_page tavo_loopback tavo_opener tavo_context
       PkgConfig::TAVO_HTTPLIB PkgConfig::TAVO_SODIUM)
target_compile_definitions(tavo_transports_test PRIVATE TAVO_FIXTURE_DIR="${CMAKE_CURRENT_LIST_DIR}/testdata")

# ---- window ----
if(TAVO_APP)
  pkg_check_modules(TAVO_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 libsoup-3.0)
  # The window icon: the PNG sizes of packaging/icons compiled into a source file.
  set(icons_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/window_icons.cpp)
  set(icons_body "")
  set(icons_list "")
  foreach(size 32 64 128 256)
    set(png ${CMAKE_SOURCE_DIR}/packaging/icons/tavo-${size}.png)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${png})
    file(READ ${png} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND icons_body "const unsigned char icon_${size}[] = {${bytes}};\n")
    string(APPEND icons_list "{icon_${size}, sizeof icon_${size}},")
  endforeach()
  file(CONFIGURE OUTPUT ${icons_cpp} CONTENT
"#include \"platform/window_icons.hpp\"
namespace tavo::platform {
namespace {
${icons_body}
const WindowIcon icons[] = {${icons_list}};
}  // namespace
std::span<const WindowIcon> window_icons() { return icons; }
}  // namespace tavo::platform
")
  add_library(tavo_webview STATIC
    ${CMAKE_CURRENT_LIST_DIR}/webview.cpp ${CMAKE_CURRENT_LIST_DIR}/webview_bridge.cpp
    ${CMAKE_CURRENT_LIST_DIR}/webview_scheme.cpp ${CMAKE_CURRENT_LIST_DIR}/webview_policy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/webview_selftest.cpp ${icons_cpp})
  target_link_libraries(tavo_webview PUBLIC tavo_platform tavo_assets tavo_context tavo_opener tavo_deep_link_bus
                        PRIVATE PkgConfig::TAVO_WEBKIT)
endif()

# ---- deep links between launches (session bus) ----
add_library(tavo_deep_link_bus STATIC ${CMAKE_CURRENT_LIST_DIR}/deep_link_bus.cpp)
target_link_libraries(tavo_deep_link_bus PUBLIC tavo_platform PRIVATE PkgConfig::TAVO_GIO_T)
