# The bug-report address a distributor sets, STAGE_CREATOR_BUG_ADDRESS: an
# address (you@example.org) or, as Debian names maintainers, a name and an
# address (Jane Doe <you@example.org>). Gives
#   bug_email    the address alone, which --help names ("" when none is set)
#   bug_contact  who takes the reports, as Debian's files name a person:
#                the name given, or the team, with the address
# and stops the configure step, saying why, on any other value.

set(team "ORVANE Stage Creator team")
# Letters, digits and . _ % + = - before the @; a domain of at least two
# labels after it.
set(email_pattern "[A-Za-z0-9._%+=-]+@[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+")
# A name with no <, >, ", comma or control character, which Debian's fields
# would need quoted.
set(name_pattern "[^<>\",\t\r\n ]([^<>\",\t\r\n]*[^<>\",\t\r\n ])?")

set(bug_email "")
set(bug_name "")
set(address "${STAGE_CREATOR_BUG_ADDRESS}")
if(address MATCHES "^${email_pattern}$")
  set(bug_email "${address}")
elseif(address MATCHES "^(${name_pattern}) <(${email_pattern})>$")
  set(bug_name "${CMAKE_MATCH_1}")
  set(bug_email "${CMAKE_MATCH_3}")
elseif(NOT address STREQUAL "")
  message(FATAL_ERROR
    "STAGE_CREATOR_BUG_ADDRESS is '${address}', which is neither an address "
    "(you@example.org) nor a name and an address (Jane Doe <you@example.org>)")
endif()

if(bug_email STREQUAL "")
  set(bug_contact "${team}")
  if(WIN32)
    message(NOTICE "No bug-report address (-DSTAGE_CREATOR_BUG_ADDRESS=you@example.org): --help names none")
  else()
    message(NOTICE "No bug-report address (-DSTAGE_CREATOR_BUG_ADDRESS=you@example.org): --help and the manual page name none, and cpack makes no .deb")
  endif()
elseif(bug_name STREQUAL "")
  set(bug_contact "${team} <${bug_email}>")
else()
  set(bug_contact "${bug_name} <${bug_email}>")
endif()
