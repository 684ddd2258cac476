# Finds GoogleTest for the tests. A cross build, for which the machine has no
# GoogleTest of the target's, builds one from the sources Debian ships in
# /usr/src/googletest. When there is none the program is built alone: configure
# says what to install in one line, and the one test there fails with it.
find_package(GTest QUIET)
if(NOT GTest_FOUND AND CMAKE_CROSSCOMPILING AND NOT CMAKE_DISABLE_FIND_PACKAGE_GTest)
  set(googletest_source /usr/src/googletest CACHE PATH "GoogleTest sources for a cross build")
  if(EXISTS ${googletest_source}/CMakeLists.txt)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${googletest_source} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    if(NOT TARGET GTest::gtest_main)
      add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
  endif()
endif()

if(NOT TARGET GTest::gtest_main)
  set(no_googletest
    "GoogleTest not found: building the program only; for the tests install GoogleTest (on Debian: apt-get install libgtest-dev)")
  message(NOTICE "${no_googletest}")
  # Fails by succeeding, and shows the line as its output.
  add_test(NAME googletest_missing COMMAND ${CMAKE_COMMAND} -E echo "${no_googletest}")
  set_tests_properties(googletest_missing PROPERTIES WILL_FAIL TRUE)
endif()
