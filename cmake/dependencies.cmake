find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
if(LINKRILL_TESTS)
  find_package(GTest REQUIRED)
endif()

# Standalone Asio, header-only; coroutines are C++20.
add_library(linkrill_asio INTERFACE)
target_compile_definitions(linkrill_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(linkrill_asio INTERFACE Threads::Threads)

# BLAKE3: the reference C sources as Debian installs them, built here with
# their x86-64 assembly so the SIMD paths are used.
file(GLOB _blake3_dirs /usr/share/cargo/registry/blake3-*/c)
list(SORT _blake3_dirs)
list(POP_BACK _blake3_dirs BLAKE3_C_DIR)
if(NOT EXISTS "${BLAKE3_C_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev)")
endif()
add_library(linkrill_blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(linkrill_blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
# Their code is not ours: keep its warnings and sanitizer checks out of our build.
target_compile_options(linkrill_blake3 PRIVATE -w -O3 -fno-sanitize=all)
set_target_properties(linkrill_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON UNITY_BUILD OFF)
