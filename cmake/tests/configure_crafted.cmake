# Configures the crafted tree into BINARY_DIR with the cache settings
# SETTINGS (NAME=VALUE, separated by "|", commas in VALUE standing for list
# separators) and checks the outcome: EXPECT is "success" or "failure"; on
# failure the output must match MATCH.
file(REMOVE_RECURSE ${BINARY_DIR})
set(definitions "-DCRAFTED_NOTHING=")
string(REPLACE "|" ";" settings "${SETTINGS}")
foreach(setting IN LISTS settings)
  string(REPLACE "," "\\;" setting "${setting}")
  list(APPEND definitions "-D${setting}")
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
          -DULMAR_COMPONENTS_MODULE=${COMPONENTS_MODULE} ${definitions}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
file(REMOVE_RECURSE ${BINARY_DIR})
if(EXPECT STREQUAL "success" AND NOT status EQUAL 0)
  message(FATAL_ERROR "configuration failed, expected it to pass:\n${output}")
elseif(EXPECT STREQUAL "failure")
  if(status EQUAL 0)
    message(FATAL_ERROR "configuration passed, expected it to fail:\n${output}")
  endif()
  string(REGEX REPLACE "[ \n]+" " " flat "${output}")
  if(NOT flat MATCHES "${MATCH}")
    message(FATAL_ERROR "configuration failed without the expected message '${MATCH}':\n${output}")
  endif()
endif()
