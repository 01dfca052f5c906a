# BLAKE3: the official C implementation shipped by Debian's librust-blake3-dev (the crate's c/
# directory), compiled here as a static library with its x86-64 SIMD paths.
execute_process(COMMAND dpkg -L librust-blake3-dev OUTPUT_VARIABLE TAVO_BLAKE3_FILES
                ERROR_QUIET RESULT_VARIABLE TAVO_BLAKE3_DPKG)
set(TAVO_BLAKE3_DIR "")
if(TAVO_BLAKE3_DPKG EQUAL 0)
  string(REPLACE "\n" ";" TAVO_BLAKE3_FILES "${TAVO_BLAKE3_FILES}")
  foreach(f IN LISTS TAVO_BLAKE3_FILES)
    if(f MATCHES "/c/blake3\\.h$")
      get_filename_component(TAVO_BLAKE3_DIR "${f}" DIRECTORY)
    endif()
  endforeach()
endif()
if(NOT TAVO_BLAKE3_DIR OR NOT EXISTS "${TAVO_BLAKE3_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev")
endif()

set(TAVO_BLAKE3_SOURCES
  ${TAVO_BLAKE3_DIR}/blake3.c
  ${TAVO_BLAKE3_DIR}/blake3_dispatch.c
  ${TAVO_BLAKE3_DIR}/blake3_portable.c)
set(TAVO_BLAKE3_DEFS "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  enable_language(ASM)
  list(APPEND TAVO_BLAKE3_SOURCES
    ${TAVO_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
    ${TAVO_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${TAVO_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
    ${TAVO_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  list(APPEND TAVO_BLAKE3_SOURCES ${TAVO_BLAKE3_DIR}/blake3_neon.c)
  list(APPEND TAVO_BLAKE3_DEFS BLAKE3_USE_NEON=1)
else()
  list(APPEND TAVO_BLAKE3_DEFS BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()

add_library(tavo_blake3 STATIC ${TAVO_BLAKE3_SOURCES})
target_include_directories(tavo_blake3 SYSTEM PUBLIC ${TAVO_BLAKE3_DIR})
target_compile_definitions(tavo_blake3 PRIVATE ${TAVO_BLAKE3_DEFS})
# Third-party C: build it optimised and quiet whatever the project's build type.
target_compile_options(tavo_blake3 PRIVATE $<$<COMPILE_LANGUAGE:C>:-O3 -w>)
