# Software updates: the feed's address and the Ed25519 key that signs its documents and
# packages. A build without both has no updater; a build whose address or key these checks
# refuse does not configure (the program checks the same again at start).
set(VeltoUpdateFeedURL "" CACHE STRING "Software update feed address (a public HTTPS address); empty: no updater")
set(VeltoUpdatePublicEDKey "" CACHE STRING "Standard Base64 of the 32-byte Ed25519 key that signs the update feed and packages")
option(VeltoUpdateRequireSignedFeed "Refuse update feeds without a valid signature (must stay on)" ON)
option(VeltoUpdateVerifyBeforeExtraction "Check update packages before they are opened (must stay on)" ON)

include(VeltoUpdateChecks)


if(NOT VeltoUpdateFeedURL STREQUAL "" OR NOT VeltoUpdatePublicEDKey STREQUAL "")
  velto_public_https_address_problem("${VeltoUpdateFeedURL}" feedProblem)
  if(NOT feedProblem STREQUAL "")
    message(FATAL_ERROR "VeltoUpdateFeedURL ${feedProblem}: the update feed must be a public HTTPS address")
  endif()
  velto_update_key_problem("${VeltoUpdatePublicEDKey}" keyProblem)
  if(NOT keyProblem STREQUAL "")
    message(FATAL_ERROR "VeltoUpdatePublicEDKey ${keyProblem}: it must be the standard Base64 of 32 bytes, not all zero")
  endif()
  if(NOT VeltoUpdateRequireSignedFeed OR NOT VeltoUpdateVerifyBeforeExtraction)
    message(FATAL_ERROR "VeltoUpdateRequireSignedFeed and VeltoUpdateVerifyBeforeExtraction must stay on")
  endif()
endif()

# For the generated header.
foreach(flag VeltoUpdateRequireSignedFeed VeltoUpdateVerifyBeforeExtraction)
  if(${flag})
    set(${flag}Value true)
  else()
    set(${flag}Value false)
  endif()
endforeach()
