# The BIP-39 English word list, embedded at build time from the data file of Debian's
# python3-mnemonic; the build refuses a list whose SHA-256 differs from the known one.
set(TAVO_BIP39_SHA256 2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda)
execute_process(COMMAND dpkg -L python3-mnemonic OUTPUT_VARIABLE TAVO_MNEMONIC_FILES
                ERROR_QUIET RESULT_VARIABLE TAVO_MNEMONIC_DPKG)
set(TAVO_BIP39_FILE "")
if(TAVO_MNEMONIC_DPKG EQUAL 0)
  string(REPLACE "\n" ";" TAVO_MNEMONIC_FILES "${TAVO_MNEMONIC_FILES}")
  foreach(f IN LISTS TAVO_MNEMONIC_FILES)
    if(f MATCHES "/mnemonic/wordlist/english\\.txt$")
      set(TAVO_BIP39_FILE "${f}")
    endif()
  endforeach()
endif()
if(NOT TAVO_BIP39_FILE OR NOT EXISTS "${TAVO_BIP39_FILE}")
  message(FATAL_ERROR "BIP-39 English word list not found: install python3-mnemonic")
endif()
file(SHA256 "${TAVO_BIP39_FILE}" TAVO_BIP39_ACTUAL)
if(NOT TAVO_BIP39_ACTUAL STREQUAL TAVO_BIP39_SHA256)
  message(FATAL_ERROR "${TAVO_BIP39_FILE} has SHA-256 ${TAVO_BIP39_ACTUAL}, expected ${TAVO_BIP39_SHA256}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TAVO_BIP39_FILE}")
file(STRINGS "${TAVO_BIP39_FILE}" TAVO_BIP39_WORDS)
list(LENGTH TAVO_BIP39_WORDS TAVO_BIP39_COUNT)
if(NOT TAVO_BIP39_COUNT EQUAL 2048)
  message(FATAL_ERROR "BIP-39 word list has ${TAVO_BIP39_COUNT} words, expected 2048")
endif()
set(TAVO_BIP39_BODY "")
foreach(w IN LISTS TAVO_BIP39_WORDS)
  string(APPEND TAVO_BIP39_BODY "    \"${w}\",\n")
endforeach()
set(TAVO_BIP39_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/bip39_english.cpp)
file(CONFIGURE OUTPUT ${TAVO_BIP39_SOURCE} CONTENT
"// Generated from ${TAVO_BIP39_FILE}; do not edit.
#include \"sync/keys/account_keys.hpp\"

namespace tavo::sync {

const std::array<std::string_view, 2048> kBip39English = {{
@TAVO_BIP39_BODY@}};

}  // namespace tavo::sync
" @ONLY)
