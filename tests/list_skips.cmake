# Run by ctest after every test run (CTestCustom.cmake, made by
# tests/CMakeLists.txt): lists each test the run skipped, with the reason it
# gave, which ctest itself shows for no skipped test, --output-on-failure or
# not. It reads the run's own log, which ctest keeps in the build directory as
# LastTest*.log.tmp until the run ends, and never fails the run.
#
#   cmake -DBINARY_DIR=<build directory> -P tests/list_skips.cmake

file(GLOB logs "${BINARY_DIR}/Testing/Temporary/LastTest*.log.tmp")
set(log "")
set(newest 0)
foreach(candidate IN LISTS logs)
  file(TIMESTAMP "${candidate}" written "%s")
  if(written GREATER_EQUAL newest)
    set(log "${candidate}")
    set(newest ${written})
  endif()
endforeach()
if(log STREQUAL "")
  return()
endif()

# The log's lines as a list: its own semicolons kept as another character.
string(ASCII 31 semicolon)
file(READ "${log}" text)
string(REPLACE ";" "${semicolon}" text "${text}")
string(REPLACE "\r" "" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

# Each test's record begins with "N/M Test: NAME"; GoogleTest writes a skip as
# "FILE:LINE: Skipped" (or "FILE(LINE): Skipped"), the reason on the lines
# after it, then "[  SKIPPED ] NAME".
set(name "")
set(reason "")
set(in_reason FALSE)
set(listed "")
set(count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9]+/[0-9]+ Test: (.*)$")
    string(REGEX REPLACE "  +# GetParam\\(\\) = .*$" "" name "${CMAKE_MATCH_1}")
    set(in_reason FALSE)
  elseif(line MATCHES "^.+[:(][0-9]+\\)?: Skipped$")
    set(in_reason TRUE)
    set(reason "")
  elseif(in_reason AND line MATCHES "^\\[  SKIPPED \\]")
    set(in_reason FALSE)
    if(reason STREQUAL "")
      set(reason "(no reason given)")
    endif()
    string(APPEND listed "\n  ${name}: ${reason}")
    math(EXPR count "${count} + 1")
  elseif(in_reason)
    string(STRIP "${line}" part)
    if(NOT part STREQUAL "")
      if(reason STREQUAL "")
        set(reason "${part}")
      else()
        string(APPEND reason " ${part}")
      endif()
    endif()
  endif()
endforeach()
if(count EQUAL 0)
  return()
endif()
string(REPLACE "${semicolon}" ";" listed "${listed}")
if(count EQUAL 1)
  set(heading "Why the skipped test did not run:")
else()
  set(heading "Why the ${count} skipped tests did not run:")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "\n${heading}${listed}")
