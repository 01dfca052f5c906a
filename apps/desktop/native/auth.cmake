# Sign-in: token store, profile cache, plug-in grants (auth) and the sign-in calls and commands
# (auth_commands). Uses the shell's variant and secure storage, so the two libraries link both ways.
if(TARGET tavo_contract AND TARGET tavo_credentials)
  add_library(tavo_auth STATIC ${CMAKE_CURRENT_LIST_DIR}/auth.cpp ${CMAKE_CURRENT_LIST_DIR}/auth_commands.cpp)
  target_link_libraries(tavo_auth PUBLIC tavo_platform tavo_common tavo_credentials tavo_contract tavo_shell)

  pkg_check_modules(TAVO_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  tavo_add_gtest(tavo_auth_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth_test.cpp ${CMAKE_CURRENT_LIST_DIR}/auth_commands_test.cpp
    LIBS tavo_auth tavo_deep_link_bus PkgConfig::TAVO_HTTPLIB)

  if(TAVO_BENCH)
    add_executable(auth_bench ${CMAKE_CURRENT_LIST_DIR}/auth_bench.cpp)
    target_link_libraries(auth_bench PRIVATE tavo_auth PkgConfig::TAVO_HTTPLIB)
  endif()
endif()

# Sign-in end to end: stand-in service, a script browser, a second launch over a private
# session bus, and the tokens in a real gnome-keyring.
if(TARGET tavo_contract_descriptors)
  add_test(NAME auth_signin COMMAND ${CMAKE_SOURCE_DIR}/tests/auth/signin.test.sh)
  set_tests_properties(auth_signin PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180 LABELS integration
                       ENVIRONMENT "TAVO_BUILD_DIR=${CMAKE_BINARY_DIR}")
  # The same after scripts/run on a home where nothing is registered yet.
  add_test(NAME auth_signin_run COMMAND ${CMAKE_SOURCE_DIR}/tests/auth/signin.test.sh run-signin.test.mjs)
  set_tests_properties(auth_signin_run PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS integration RUN_SERIAL TRUE
                       ENVIRONMENT "TAVO_BUILD_DIR=${CMAKE_BINARY_DIR}")
endif()
