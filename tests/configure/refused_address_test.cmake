# A refused bug-report address does not stay in the cache: the project is
# configured in a build directory of its own with a value that is refused,
# which must fail and say why, and then again without the value, which must
# work and set no address.
#   cmake -DSOURCE_DIR=<the project> -DBINARY_DIR=<a scratch directory>
#         -DGENERATOR=<generator> -DCXX_COMPILER=<compiler> -P refused_address_test.cmake
cmake_minimum_required(VERSION 3.21)

set(refused " jane@example.org")
set(said "STAGE_CREATOR_BUG_ADDRESS is ' jane@example.org': it begins with a blank.")
set(no_address_line
  "-- No bug-report address (-DSTAGE_CREATOR_BUG_ADDRESS=you@example.org): --help and the manual page name none, and cpack makes no .deb")

file(REMOVE_RECURSE "${BINARY_DIR}")
set(configure ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G ${GENERATOR}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DSTAGE_CREATOR_TESTS=OFF)

execute_process(COMMAND ${configure} "-DSTAGE_CREATOR_BUG_ADDRESS=${refused}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(status EQUAL 0)
  message(FATAL_ERROR "configure took the address '${refused}':\n${output}")
endif()
# The message is wrapped by CMake: compare its words.
string(REGEX REPLACE "[ \n]+" " " words "${output}")
string(FIND "${words}" "${said}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "configure did not say '${said}':\n${output}")
endif()

execute_process(COMMAND ${configure}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configure without the address failed after it was refused:\n${output}")
endif()
# In a log of both streams, the line about the missing address is a line of
# its own.
string(REPLACE "\n" ";" lines "${output}")
if(NOT no_address_line IN_LIST lines)
  message(FATAL_ERROR "no line '${no_address_line}' in:\n${output}")
endif()
file(STRINGS "${BINARY_DIR}/CMakeCache.txt" cached REGEX "^STAGE_CREATOR_BUG_ADDRESS:")
if(NOT cached STREQUAL "STAGE_CREATOR_BUG_ADDRESS:STRING=")
  message(FATAL_ERROR "the cache holds '${cached}'")
endif()
file(REMOVE_RECURSE "${BINARY_DIR}")
message(STATUS "the refused address did not stay")
