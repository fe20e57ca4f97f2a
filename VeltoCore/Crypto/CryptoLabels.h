#pragma once

#include <string_view>

#include "VeltoCore/Support/BuildSettings.h"

namespace velto::cryptolabels {

// Fixed ASCII labels that host and client must share byte for byte; set at build time.
inline constexpr std::string_view signedSDPDomain = buildsettings::sdpDomainLabel;
inline constexpr std::string_view pairingCodeInfo = buildsettings::pairingCodeInfoLabel;
inline constexpr std::string_view pairingProof = buildsettings::pairingProofLabel;

static_assert(signedSDPDomain.size() == 12, "the signed-description domain label is 12 bytes");
static_assert(pairingCodeInfo.size() == 12, "the pairing-code info label is 12 bytes");
static_assert(pairingProof.size() == 19, "the pairing-proof label is 19 bytes");

}  // namespace velto::cryptolabels
