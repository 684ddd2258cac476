# Read by cpack before it makes a package. A .deb names its maintainer with
# an address, who is also where users report problems: without the address,
# say how to set it rather than make a package that cannot be reached.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGE_CONTACT)
  message(FATAL_ERROR
    "a .deb needs its maintainer's address: configure with -DSTAGE_CREATOR_BUG_ADDRESS=<address> or \"<Name> <address>\"")
endif()

# The times in the package: SOURCE_DATE_EPOCH where the environment gives
# it, or else the time of the changelog's newest entry (cmake/packaging.cmake),
# so that the same sources always make the same .deb.
if(CPACK_GENERATOR STREQUAL "DEB" AND "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_STAGE_CREATOR_DATE_EPOCH}")
endif()
