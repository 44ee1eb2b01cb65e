# Configures the tree with tests and benchmarks switched off and fails when
# a test-only target would still be built there.
#   cmake -DSOURCE=<source tree> -DBINARY=<scratch folder> -DGENERATOR=<generator> -P build_without_tests.cmake
file(REMOVE_RECURSE "${BINARY}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}"
          -DLINKRILL_TESTS=OFF -DLINKRILL_BENCH=OFF -DCMAKE_BUILD_TYPE=Release
  RESULT_VARIABLE configured OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring without tests failed:\n${errors}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY}" --target help
                RESULT_VARIABLE listed OUTPUT_VARIABLE targets)
file(REMOVE_RECURSE "${BINARY}")
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "listing the targets failed")
endif()
foreach(test_only IN ITEMS linkrill_page_bridge ferrant_gui_bridge)
  string(FIND "${targets}" "${test_only}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${test_only} is built without tests")
  endif()
endforeach()
