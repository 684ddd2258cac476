# Read by cpack before it makes a package. A .deb names its maintainer with
# an address, who is also where users report problems: without the address,
# say how to set it rather than make a package that cannot be reached.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGE_CONTACT)
  message(FATAL_ERROR
    "a .deb needs its maintainer's address: configure with -DSTAGE_CREATOR_BUG_ADDRESS=<address> or \"<Name> <address>\"")
endif()
