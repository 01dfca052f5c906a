# The shell: application assembly, variant, settings and plug-in services at this level.
# Every .cpp here is part of tavo_shell except the process entries and tests.
file(GLOB TAVO_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
list(FILTER TAVO_SHELL_SOURCES EXCLUDE REGEX "(_test|_bench|/main|/cli_main|/models|/auth|/auth_commands)\\.cpp$")
file(GLOB TAVO_SHELL_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
list(FILTER TAVO_SHELL_TESTS EXCLUDE REGEX "/(auth|auth_commands)_test\\.cpp$")

# Sign-in (tavo_auth), defined first so the shell links it.
include(${CMAKE_CURRENT_SOURCE_DIR}/auth.cmake)

add_library(tavo_shell STATIC ${TAVO_SHELL_SOURCES})
target_link_libraries(tavo_shell PUBLIC tavo_platform tavo_common)
# Subsystem libraries, linked when present in this build.
foreach(lib tavo_credentials tavo_vault tavo_search tavo_knowledge tavo_knowledge_services tavo_apply tavo_sync tavo_sync_commands tavo_auth
            tavo_indexer tavo_contract tavo_ai tavo_ai_host tavo_ai_tools)
  if(TARGET ${lib})
    target_link_libraries(tavo_shell PUBLIC ${lib})
    string(TOUPPER ${lib} upper)
    target_compile_definitions(tavo_shell PUBLIC HAVE_${upper}=1)
  endif()
endforeach()

if(TAVO_SHELL_TESTS)
  tavo_add_gtest(tavo_shell_test SOURCES ${TAVO_SHELL_TESTS} LIBS tavo_shell)
endif()

# Process entries (window / loopback bridge, JSON-lines driver) come with the transports.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/entries.cmake)
  include(${CMAKE_CURRENT_SOURCE_DIR}/entries.cmake)
endif()
