# Installation and packages, included from the root CMakeLists.txt.
#
# On Windows, for the .zip: the program, a short README, the licence and the
# stage file's format, their line ends CR LF for the editors there. Elsewhere:
# the program, its manual page compressed, and in the package's documentation
# folder the stage file's format, the licence as a Debian copyright file and
# the changelog.

set(team "ORVANE Stage Creator team")
# Who takes the bug reports, as Debian's files name a person: the team, with
# the address when one is set.
if(STAGE_CREATOR_BUG_ADDRESS)
  set(contact "${team} <${STAGE_CREATOR_BUG_ADDRESS}>")
else()
  set(contact "${team}")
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

  # The licence in the machine-readable copyright format: its first line
  # gives the copyright, the rest is indented, with "." for empty lines.
  file(READ LICENSE licence_text)
  string(REPLACE "\r" "" licence_text "${licence_text}")
  string(REGEX MATCH "^Copyright \\(c\\) ([^\n]*)\n\n(.*[^\n])\n*$" licence_parts "${licence_text}")
  set(copyright_holders "${CMAKE_MATCH_1}")
  string(REPLACE "\n\n" "\n.\n" licence_body "${CMAKE_MATCH_2}")
  string(REPLACE "\n" "\n " licence_body " ${licence_body}")
  configure_file(packaging/copyright.in copyright @ONLY)

  find_program(GZIP_PROGRAM gzip)
  if(GZIP_PROGRAM)
    set(compressed ${PROJECT_BINARY_DIR}/compressed)
    set(man_page ${compressed}/stage_creator.1.gz)
    set(changelog ${compressed}/changelog.gz)
    add_custom_command(
      OUTPUT ${man_page} ${changelog}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${compressed}
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/stage_creator.1
        ${PROJECT_BINARY_DIR}/changelog ${compressed}
      COMMAND ${GZIP_PROGRAM} -9nf ${compressed}/stage_creator.1 ${compressed}/changelog
      DEPENDS docs/stage_creator.1 ${PROJECT_BINARY_DIR}/changelog
      COMMENT "Compressing the manual page and the changelog")
    # Made with the program, so that whatever build made the program can be
    # installed.
    add_custom_target(compressed_docs DEPENDS ${man_page} ${changelog})
    add_dependencies(stage_creator compressed_docs)
  else()
    message(STATUS "gzip not found: the manual page and the changelog are installed uncompressed")
    set(man_page docs/stage_creator.1)
    set(changelog ${PROJECT_BINARY_DIR}/changelog)
  endif()

  install(TARGETS stage_creator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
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
if(STAGE_CREATOR_BUG_ADDRESS)
  set(CPACK_PACKAGE_CONTACT "${contact}")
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
endif()
include(CPack)
