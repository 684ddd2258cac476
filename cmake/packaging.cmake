# Installation and packages, included from the root CMakeLists.txt.
#
# On Windows, for the .zip: the program, a short README, the licence and the
# stage file's format, their line ends CR LF for the editors there. Elsewhere:
# the program, its manual page compressed, and in the package's documentation
# folder the stage file's format, the licence as a Debian copyright file and
# the changelog; in the .deb alone, lintian's overrides too.

# Who takes the bug reports (cmake/bug_address.cmake) is named in the
# copyright file and as the .deb's maintainer. A changelog entry's trailer
# line needs a name and an address in angle brackets: without an address it
# gives the team and an empty one, which dpkg reads as a valid line.
if(bug_email STREQUAL "")
  set(changelog_signer "${team} <>")
else()
  set(changelog_signer "${bug_contact}")
endif()

include(GNUInstallDirs)
if(WIN32)
  # Copies of the texts with CR LF line ends, which old editors there need
  # to show the lines as lines.
  set(zip_texts ${PROJECT_BINARY_DIR}/zip)
  foreach(text packaging/README.txt docs/stage-file.md LICENSE)
    file(READ ${text} content)
    string(REPLACE "\r\n" "\n" content "${content}")
    string(REPLACE "\n" "\r\n" content "${content}")
    get_filename_component(name ${text} NAME)
    if(name STREQUAL "LICENSE")
      set(name LICENSE.txt)
    endif()
    file(WRITE ${zip_texts}/${name} "${content}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${text})
  endforeach()
  install(TARGETS stage_creator RUNTIME DESTINATION .)
  install(FILES ${zip_texts}/README.txt ${zip_texts}/stage-file.md ${zip_texts}/LICENSE.txt
    DESTINATION .)
else()
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/stage-creator)

  # The newest changelog entry must be this version's.
  file(STRINGS packaging/changelog.in changelog_head LIMIT_COUNT 1)
  if(NOT changelog_head MATCHES "^stage-creator \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog.in does not start with version ${PROJECT_VERSION}")
  endif()
  configure_file(packaging/changelog.in changelog @ONLY)

  # The time of the newest changelog entry, in seconds since 1970, for the
  # times in the .deb when SOURCE_DATE_EPOCH does not give them
  # (cmake/package_config.cmake): two cpack runs then make the same bytes.
  file(READ packaging/changelog.in changelog_text)
  set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  if(NOT changelog_text MATCHES
      "\n -- [^\n]*  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([-+])([0-9][0-9])([0-9][0-9])\n")
    message(FATAL_ERROR "packaging/changelog.in: no date in its newest entry's trailer line")
  endif()
  set(day ${CMAKE_MATCH_1})
  list(FIND month_names ${CMAKE_MATCH_2} month)
  set(year ${CMAKE_MATCH_3})
  math(EXPR seconds_of_day "${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6}")
  math(EXPR offset "${CMAKE_MATCH_7}(${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60)")
  if(month EQUAL -1)
    message(FATAL_ERROR "packaging/changelog.in: no month ${CMAKE_MATCH_2}")
  endif()
  # The manual page's date, the same day as written there (YYYY-MM-DD): the
  # changelog is the one place the release's date is given.
  math(EXPR month_number "${month} + 1")
  string(REGEX REPLACE "^([0-9])$" "0\\1" month_number "${month_number}")
  string(REGEX REPLACE "^([0-9])$" "0\\1" day_number "${day}")
  set(changelog_date "${year}-${month_number}-${day_number}")
  # Days since 1970-01-01 of a date in the Gregorian calendar, counted in
  # years that begin in March, so that a leap day ends its year.
  math(EXPR month "${month} + 1")
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 9")
  else()
    math(EXPR month "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${month} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era
    "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR changelog_epoch
    "(${era} * 146097 + ${day_of_era} - 719468) * 86400 + ${seconds_of_day} - ${offset}")
  set(CPACK_STAGE_CREATOR_DATE_EPOCH ${changelog_epoch})

  # The licence in the machine-readable copyright format: its first line
  # gives the copyright, the rest is indented, with "." for empty lines.
  file(READ LICENSE licence_text)
  string(REPLACE "\r" "" licence_text "${licence_text}")
  string(REGEX MATCH "^Copyright \\(c\\) ([^\n]*)\n\n(.*[^\n])\n*$" licence_parts "${licence_text}")
  set(copyright_holders "${CMAKE_MATCH_1}")
  string(REPLACE "\n\n" "\n.\n" licence_body "${CMAKE_MATCH_2}")
  string(REPLACE "\n" "\n " licence_body " ${licence_body}")
  configure_file(packaging/copyright.in copyright @ONLY)

  # The manual page as installed: with a REPORTING BUGS section, before its
  # COPYRIGHT, when an address is set. Its COPYRIGHT names the holders as
  # LICENSE does.
  file(READ docs/stage_creator.1 man_text)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS docs/stage_creator.1)
  # Its date is the changelog's newest entry's, put in here, so that the two
  # cannot differ: the page itself gives none.
  set(man_date_field "\"@changelog_date@\"")
  string(FIND "\n${man_text}" "\n.TH STAGE_CREATOR 1 ${man_date_field} " man_date_at)
  if(man_date_at EQUAL -1)
    message(FATAL_ERROR "docs/stage_creator.1: its .TH line must give ${man_date_field} as the date, "
      "which configure replaces with that of packaging/changelog.in's newest entry")
  endif()
  string(REPLACE "${man_date_field}" "\"${changelog_date}\"" man_text "${man_text}")
  string(FIND "${man_text}" "\n${copyright_line}\n" copyright_at)
  if(copyright_at EQUAL -1)
    message(FATAL_ERROR "docs/stage_creator.1 does not give LICENSE's line '${copyright_line}'")
  endif()
  if(NOT bug_email STREQUAL "")
    string(REPLACE "\n.SH COPYRIGHT\n"
      "\n.SH REPORTING BUGS\nReport problems to <${bug_email}>.\n.SH COPYRIGHT\n"
      man_text "${man_text}")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/stage_creator.1 "${man_text}")

  find_program(GZIP_PROGRAM gzip)
  if(GZIP_PROGRAM)
    set(compressed ${PROJECT_BINARY_DIR}/compressed)
    set(man_page ${compressed}/stage_creator.1.gz)
    set(changelog ${compressed}/changelog.gz)
    add_custom_command(
      OUTPUT ${man_page} ${changelog}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${compressed}
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_BINARY_DIR}/stage_creator.1
        ${PROJECT_BINARY_DIR}/changelog ${compressed}
      COMMAND ${GZIP_PROGRAM} -9nf ${compressed}/stage_creator.1 ${compressed}/changelog
      DEPENDS ${PROJECT_BINARY_DIR}/stage_creator.1 ${PROJECT_BINARY_DIR}/changelog
      COMMENT "Compressing the manual page and the changelog")
    # Made with the program, so that whatever build made the program can be
    # installed.
    add_custom_target(compressed_docs DEPENDS ${man_page} ${changelog})
    add_dependencies(stage_creator compressed_docs)
  else()
    message(STATUS "gzip not found: the manual page and the changelog are installed uncompressed")
    set(man_page ${PROJECT_BINARY_DIR}/stage_creator.1)
    set(changelog ${PROJECT_BINARY_DIR}/changelog)
  endif()

  install(TARGETS stage_creator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # A stripped install (cmake --install --strip, and the .deb, which cpack
  # strips) leaves out the compiler's .comment section too, as Debian's
  # packages do.
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/stage_creator\"
      RESULT_VARIABLE removed)
    if(NOT removed EQUAL 0)
      message(FATAL_ERROR \"cannot remove the .comment section of the installed program\")
    endif()
  endif()")
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES docs/stage-file.md ${PROJECT_BINARY_DIR}/copyright ${changelog}
    DESTINATION ${doc_dir})
endif()

set(CPACK_PACKAGE_NAME stage-creator)
set(CPACK_PACKAGE_VENDOR "${team}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Console program that writes stage files for the ORVANE track game")
set(CPACK_PACKAGE_DESCRIPTION
  "stage_creator asks its questions one by one, typed at a terminal or piped in
from a prepared list, and writes the answers into one plain-text stage file,
stage_1_1, in the current directory, for the ORVANE track game to read: the
track's speed, type and length, its obstacles, and optional bonuses and zones.")
# A .deb's Maintainer field needs an address: without one, cpack stops and
# says to set it (cmake/package_config.cmake).
if(NOT bug_email STREQUAL "")
  set(CPACK_PACKAGE_CONTACT "${bug_contact}")
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_config.cmake)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # A tool that makes content for a game, not a game: Debian's games section
  # is for games, installed in /usr/games.
  set(CPACK_DEBIAN_PACKAGE_SECTION misc)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Lintian's overrides, in the package alone (cmake/package_extras.cmake.in).
  configure_file(cmake/package_extras.cmake.in package_extras.cmake @ONLY)
  set(CPACK_INSTALL_SCRIPTS ${PROJECT_BINARY_DIR}/package_extras.cmake)
endif()
include(CPack)
