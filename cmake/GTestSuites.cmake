# Registers a GoogleTest binary with CTest as one test per test suite
# ("<prefix><Suite>", run with --gtest_filter=<Suite>.*), listed when CTest
# starts, so that the build never executes a sanitizer binary. A suite's cases
# share one process: what a suite builds once (SetUpTestSuite, function-local
# statics) is built once per run instead of once per case, and the sanitizer
# start-up and leak check run once per suite.

set(_ULMAR_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(ulmar_discover_test_suites target)
  cmake_parse_arguments(S "" "PREFIX;COST;TIMEOUT" "" ${ARGN})
  if(NOT S_TIMEOUT)
    set(S_TIMEOUT 60)
  endif()
  if(NOT S_COST)
    set(S_COST 0)
  endif()
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
  string(CONCAT content
    "if(EXISTS \"$<TARGET_FILE:${target}>\")\n"
    "  if(NOT EXISTS \"${base}_tests.cmake\" OR\n"
    "     NOT \"${base}_tests.cmake\" IS_NEWER_THAN \"$<TARGET_FILE:${target}>\" OR\n"
    "     NOT \"${base}_tests.cmake\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR\n"
    "     NOT \"${base}_tests.cmake\" IS_NEWER_THAN \"${_ULMAR_GTEST_SUITES_SCRIPT}\" OR\n"
    "     EXISTS \"${base}_tests.cmake.listing_failed\")\n"
    "    include(\"${_ULMAR_GTEST_SUITES_SCRIPT}\")\n"
    "    _ulmar_list_test_suites([==[$<TARGET_FILE:${target}>]==] [==[${CMAKE_CURRENT_BINARY_DIR}]==]\n"
    "      [==[${S_PREFIX}]==] ${S_COST} ${S_TIMEOUT} [==[${base}_tests.cmake]==])\n"
    "  endif()\n"
    "  include(\"${base}_tests.cmake\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# Runs at CTest time: writes one add_test per suite that the binary lists.
function(_ulmar_list_test_suites executable directory prefix cost timeout tests_file)
  execute_process(
    COMMAND "${executable}" --gtest_list_tests
    WORKING_DIRECTORY "${directory}"
    TIMEOUT ${timeout}
    OUTPUT_VARIABLE output
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    # One failing test that names the binary, instead of stopping CTest
    # before any other binary runs. It lists the tests again when it runs,
    # so that its output shows the failure, and fails whatever the listing
    # prints then: none of the binary's suites were registered. The marker
    # makes the next CTest run list the binary again.
    get_filename_component(name "${executable}" NAME)
    message(WARNING "listing the tests of ${executable} failed (${result}):\n${output}")
    file(WRITE "${tests_file}"
      "add_test([==[${prefix}${name}_LISTING_FAILED]==] [==[${executable}]==] --gtest_list_tests)\n"
      "set_tests_properties([==[${prefix}${name}_LISTING_FAILED]==] PROPERTIES WORKING_DIRECTORY [==[${directory}]==]"
      " FAIL_REGULAR_EXPRESSION [==[.]==])\n")
    file(WRITE "${tests_file}.listing_failed" "${result}\n")
    return()
  endif()
  file(REMOVE "${tests_file}.listing_failed")
  # Suite lines start in the first column and end in '.', optionally followed
  # by a type-parameter comment; case lines are indented. Parameter comments
  # may hold ';', which is no list separator here.
  string(REPLACE ";" "," output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(script "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( +#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
      string(APPEND script
        "add_test([==[${prefix}${suite}]==] [==[${executable}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${prefix}${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${directory}]==] COST ${cost})\n")
    endif()
  endforeach()
  file(WRITE "${tests_file}" "${script}")
endfunction()
