# The bug-report address a distributor sets, STAGE_CREATOR_BUG_ADDRESS: an
# address (you@example.org) or, as Debian names maintainers, a name and an
# address (Jane Doe <you@example.org>). Gives
#   bug_email    the address alone, which --help names ("" when none is set)
#   bug_contact  who takes the reports, as Debian's files name a person:
#                the name given, or the team, with the address
# and stops the configure step on any other value, naming what is wrong with
# it. A refused value is taken out of the cache first, so that the next
# configure without -DSTAGE_CREATOR_BUG_ADDRESS works again.
#
# Run as a script, cmake -P bug_address.cmake, it only defines
# parse_bug_address(), for tests/bug_address_test.cmake.

set(team "ORVANE Stage Creator team")

# Letters, digits and . _ % + = - before the @; a domain of at least two
# labels after it, none of them empty.
set(email_pattern "[A-Za-z0-9._%+=-]+@[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+")
# A name with no <, >, ", comma or control character, which Debian's fields
# would need quoted, and no blank at either end.
set(name_pattern "[^<>\",\t\r\n ]([^<>\",\t\r\n]*[^<>\",\t\r\n ])?")

# What is wrong with `email`, an address without a name, in `fault_var`
# (words that follow "it"), or "" when nothing is.
function(bug_address_email_fault email fault_var)
  set(fault "")
  string(REGEX MATCHALL "@" ats "${email}")
  list(LENGTH ats at_count)
  if(at_count EQUAL 0)
    set(fault "has no @")
  elseif(at_count GREATER 1)
    set(fault "has more than one @")
  else()
    string(REGEX MATCH "^([^@]*)@(.*)$" parts "${email}")
    set(local "${CMAKE_MATCH_1}")
    set(domain "${CMAKE_MATCH_2}")
    string(REGEX MATCH "[^A-Za-z0-9._%+=-]" local_wrong "${local}")
    string(REGEX MATCH "[^A-Za-z0-9.-]" domain_wrong "${domain}")
    string(TOLOWER "${domain}" lower_domain)
    if(local STREQUAL "")
      set(fault "has nothing before the @")
    elseif(NOT local_wrong STREQUAL "")
      if(local_wrong STREQUAL " ")
        set(local_wrong "a blank")
      else()
        set(local_wrong "'${local_wrong}'")
      endif()
      set(fault "has ${local_wrong} before the @, where only letters, digits and . _ % + = - may stand")
    elseif(domain STREQUAL "")
      set(fault "has no domain after the @")
    elseif(NOT domain_wrong STREQUAL "")
      if(domain_wrong STREQUAL " ")
        set(domain_wrong "a blank")
      else()
        set(domain_wrong "'${domain_wrong}'")
      endif()
      set(fault "has ${domain_wrong} in its domain, where only letters, digits, - and . may stand")
    elseif(NOT domain MATCHES "\\.")
      set(fault "has a domain without a dot (${domain})")
    elseif(domain MATCHES "^\\.|\\.\\.|\\.$")
      set(fault "has an empty part between the dots of its domain (${domain})")
    elseif(lower_domain MATCHES "\\.invalid$")
      # Reserved for addresses that must never work: no mail reaches it.
      set(fault "is in the reserved domain .invalid, which takes no mail")
    endif()
  endif()
  set(${fault_var} "${fault}" PARENT_SCOPE)
endfunction()

# Reads `address`, a value of STAGE_CREATOR_BUG_ADDRESS. Gives the address
# alone in `email_var` and the name, if one is given, in `name_var`; or, for
# a value that is refused, what is wrong with it in `fault_var` (words that
# follow "it", as in "it begins with a blank"), which is "" otherwise. An
# empty value is no address, and no fault.
function(parse_bug_address address email_var name_var fault_var)
  set(email "")
  set(name "")
  set(fault "")
  if(address MATCHES "^[ \t]")
    set(fault "begins with a blank")
  elseif(address MATCHES "[ \t]$")
    set(fault "ends with a blank")
  elseif(address MATCHES "[\t\r\n]")
    set(fault "holds a tab or a line end")
  elseif(address MATCHES "[<>]")
    # A name and an address: Jane Doe <you@example.org>.
    if(NOT address MATCHES "^([^<>]*)<([^<>]*)>$")
      set(fault "does not end with one address in angle brackets, as in Jane Doe <you@example.org>")
    else()
      set(before "${CMAKE_MATCH_1}")
      set(email "${CMAKE_MATCH_2}")
      string(REGEX REPLACE " $" "" name "${before}")
      if(name STREQUAL "")
        set(fault "has no name before the <; give the address alone, or a name and the address")
      elseif(before STREQUAL name)
        set(fault "has no blank between the name and the <")
      elseif(name MATCHES " $")
        set(fault "has more than one blank between the name and the <")
      elseif(name MATCHES ",")
        set(fault "has a comma in the name, which Debian's fields would need quoted")
      elseif(name MATCHES "\"")
        set(fault "has a double quote in the name, which Debian's fields would need quoted")
      else()
        bug_address_email_fault("${email}" email_fault)
        if(NOT email_fault STREQUAL "")
          set(fault "gives an address that ${email_fault}")
        endif()
      endif()
    endif()
  elseif(address MATCHES ",")
    set(fault "has a comma: give one address, or a name and an address")
  elseif(NOT address STREQUAL "")
    set(email "${address}")
    bug_address_email_fault("${email}" fault)
  endif()
  # What passes the checks above is what the fields of a package and the
  # help text can hold as they are; the patterns say it once more.
  if(fault STREQUAL "" AND NOT address STREQUAL "")
    if(name STREQUAL "" AND NOT email MATCHES "^${email_pattern}$")
      set(fault "is not an address")
    elseif(NOT name STREQUAL "" AND NOT address MATCHES "^${name_pattern} <${email_pattern}>$")
      set(fault "is not a name and an address")
    endif()
  endif()
  if(NOT fault STREQUAL "")
    set(email "")
    set(name "")
  endif()
  set(${email_var} "${email}" PARENT_SCOPE)
  set(${name_var} "${name}" PARENT_SCOPE)
  set(${fault_var} "${fault}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  return()
endif()

set(bug_address_doc
  "Where users report problems, you@example.org or Jane Doe <you@example.org>: --help names it, and the .deb gives it as its maintainer's")
set(STAGE_CREATOR_BUG_ADDRESS "" CACHE STRING "${bug_address_doc}")
parse_bug_address("${STAGE_CREATOR_BUG_ADDRESS}" bug_email bug_name bug_address_fault)
if(NOT bug_address_fault STREQUAL "")
  set(refused "${STAGE_CREATOR_BUG_ADDRESS}")
  # Out of the cache, so that the refused value does not come back with
  # every later configure.
  set(STAGE_CREATOR_BUG_ADDRESS "" CACHE STRING "${bug_address_doc}" FORCE)
  message(FATAL_ERROR
    "STAGE_CREATOR_BUG_ADDRESS is '${refused}': it ${bug_address_fault}.\n"
    "Give an address (you@example.org) or a name and an address (Jane Doe <you@example.org>). "
    "The refused value has been taken out of the cache: configure again with the value "
    "corrected, or without -DSTAGE_CREATOR_BUG_ADDRESS for no address.")
endif()

if(bug_email STREQUAL "")
  set(bug_contact "${team}")
  # A status line, not a notice: it then goes to standard output with the
  # other lines of the configure step, each ending where it should in a log
  # of both streams.
  if(WIN32)
    message(STATUS "No bug-report address (-DSTAGE_CREATOR_BUG_ADDRESS=you@example.org): --help names none")
  else()
    message(STATUS "No bug-report address (-DSTAGE_CREATOR_BUG_ADDRESS=you@example.org): --help and the manual page name none, and cpack makes no .deb")
  endif()
elseif(bug_name STREQUAL "")
  set(bug_contact "${team} <${bug_email}>")
else()
  set(bug_contact "${bug_name} <${bug_email}>")
endif()
