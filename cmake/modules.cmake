# One precompiled header carries Asio and the standard library for every
# target: a single Asio translation unit otherwise costs ~10 s on g++ 12.
add_library(linkrill_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(linkrill_pch PUBLIC linkrill_asio)
target_precompile_headers(linkrill_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.hpp)

# linkrill_module(NAME SOURCES a.cpp ... DEPS target ... TESTS a_test.cpp ... TEST_DEPS ...)
# makes the static library linkrill_NAME and, when TESTS are given, the test
# program linkrill_NAME_tests registered test by test with CTest.
function(linkrill_module name)
  cmake_parse_arguments(M "" "TIMEOUT" "SOURCES;DEPS;TESTS;TEST_DEPS;TEST_LABELS" ${ARGN})
  if(M_SOURCES)
    add_library(linkrill_${name} STATIC ${M_SOURCES})
    target_precompile_headers(linkrill_${name} REUSE_FROM linkrill_pch)
    set(_scope PUBLIC)
  else()
    add_library(linkrill_${name} INTERFACE)
    set(_scope INTERFACE)
  endif()
  target_include_directories(linkrill_${name} ${_scope} ${CMAKE_SOURCE_DIR})
  target_link_libraries(linkrill_${name} ${_scope} linkrill_asio ${M_DEPS})
  if(LINKRILL_TESTS AND M_TESTS)
    linkrill_test(${name} SOURCES ${M_TESTS} DEPS linkrill_${name} ${M_TEST_DEPS} TIMEOUT ${M_TIMEOUT})
  endif()
endfunction()

# linkrill_test(NAME SOURCES ... DEPS ...): a GoogleTest program linkrill_NAME_tests.
function(linkrill_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(linkrill_${name}_tests ${T_SOURCES})
  target_precompile_headers(linkrill_${name}_tests REUSE_FROM linkrill_pch)
  target_include_directories(linkrill_${name}_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(linkrill_${name}_tests PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(linkrill_${name}_tests PRIVATE
    LINKRILL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" LINKRILL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(linkrill_${name}_tests DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# linkrill_module_here(NAME DEPS ... TEST_DEPS ...): a module made of every
# *.cpp in the calling folder, its tests the *_test.cpp files among them.
function(linkrill_module_here name)
  cmake_parse_arguments(M "" "TIMEOUT" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_src)
  set(_tests)
  foreach(_f IN LISTS _all)
    get_filename_component(_n ${_f} NAME)
    if(_n IN_LIST M_EXCLUDE)
      continue()
    elseif(_n MATCHES "_test\\.cpp$")
      list(APPEND _tests ${_f})
    else()
      list(APPEND _src ${_f})
    endif()
  endforeach()
  linkrill_module(${name} SOURCES ${_src} DEPS ${M_DEPS} TESTS ${_tests}
    TEST_DEPS ${M_TEST_DEPS} TIMEOUT ${M_TIMEOUT})
endfunction()

# linkrill_embed_pages(TARGET FUNCTION DIR FILE...): compiles the files of DIR
# into TARGET as `const linkrill::platform::PageFiles& FUNCTION()`.
function(linkrill_embed_pages target function dir)
  set(_inputs)
  foreach(_f IN LISTS ARGN)
    list(APPEND _inputs ${dir}/${_f})
  endforeach()
  string(MAKE_C_IDENTIFIER "${function}" _id)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${_id}_pages.cpp)
  add_custom_command(OUTPUT ${_out}
    COMMAND $<TARGET_FILE:linkrill_embed_pages> ${_out} ${function} ${dir} ${ARGN}
    DEPENDS linkrill_embed_pages ${_inputs}
    COMMENT "Embedding pages for ${function}")
  target_sources(${target} PRIVATE ${_out})
endfunction()
