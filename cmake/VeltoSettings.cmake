# Build-time settings that host and client share, generated into a header.
set(VELTO_SDP_DOMAIN_LABEL "velto-sdp-v2" CACHE STRING "Signed session description domain label")
set(VELTO_PAIRING_CODE_INFO_LABEL "velto-sas-v2" CACHE STRING "Pairing code HKDF info label")
set(VELTO_PAIRING_PROOF_LABEL "velto-pair-proof-v2" CACHE STRING "Pairing proof label")
include(VeltoCloudSettings)
include(VeltoUpdateSettings)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/BuildSettings.h.in
               ${CMAKE_BINARY_DIR}/generated/VeltoCore/Support/BuildSettings.h @ONLY)
