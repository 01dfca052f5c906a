# Credential store: the interface, the in-memory store and the Secret Service backend.
pkg_check_modules(LIBSECRET IMPORTED_TARGET libsecret-1)

if(LIBSECRET_FOUND)
  add_library(tavo_credentials STATIC credential_store.cpp credential_store_libsecret.cpp)
  target_link_libraries(tavo_credentials PUBLIC tavo_common PRIVATE PkgConfig::LIBSECRET)
else()
  message(WARNING "libsecret-1 not found: the credential store can only be the in-memory one")
  add_library(tavo_credentials STATIC credential_store.cpp credential_store_unavailable.cpp)
  target_link_libraries(tavo_credentials PUBLIC tavo_common)
endif()

tavo_add_gtest(tavo_credentials_test SOURCES credential_store_test.cpp LIBS tavo_credentials)

# Against a real gnome-keyring daemon in a private D-Bus session that the script starts.
# The codec layer is compiled in from the shell so the stored text can be checked as stored.
if(LIBSECRET_FOUND)
  add_executable(tavo_keyring_test credential_store_keyring_test.cpp
                 ${CMAKE_SOURCE_DIR}/apps/desktop/native/secure_storage.cpp)
  target_link_libraries(tavo_keyring_test PRIVATE tavo_credentials GTest::gtest GTest::gtest_main)
  add_test(NAME credential_store_keyring
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/credential_store_keyring_test.sh $<TARGET_FILE:tavo_keyring_test>)
  set_tests_properties(credential_store_keyring PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
