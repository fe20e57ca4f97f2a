/*
 * Turns the text a session ended with into a support failure class by a linear search of one fixed
 * table. The orderly end is answered before the search, so the table holds failures only, and text
 * the table does not know still yields a class.
 */
#include "VeltoHost/Session/SessionEndReason.h"

#include <array>
#include <utility>

namespace velto::host {

namespace {

using F = SupportFailure;

// The size is written out, so it changes with the rows: too many do not compile, too few leave
// empty entries at the end. Rows mapped to unknown give the same result as no row.
constexpr std::array<std::pair<std::string_view, SupportFailure>, 31> classes{{
    {"version", F::protocolMismatch},
    {"protocol", F::protocolMismatch},
    {"desktop_layout", F::protocolMismatch},
    {"desktop_input", F::protocolMismatch},
    {"identity", F::authentication},
    {"signature", F::authentication},
    {"commitment", F::authentication},
    {"permission", F::permission},
    {"connection", F::network},
    {"connection closed", F::network},
    {"webrtc", F::network},
    {"timeout", F::network},
    {"curtain_lost", F::network},
    {"capture", F::capture},
    {"desktop_changed", F::capture},
    {"desktop_geometry", F::capture},
    {"desktop_compositor", F::capture},
    {"file_busy", F::transfer},
    {"file_transfer", F::transfer},
    {"cancelled", F::cancelled},
    {"emergency_stop", F::cancelled},
    {"locked", F::cancelled},
    {"attempts", F::unknown},
    {"denied", F::unknown},
    {"host_busy", F::unknown},
    {"busy", F::unknown},
    {"negotiation", F::unknown},
    {"store", F::unknown},
    {"overflow", F::unknown},
    {"desktop_unsupported", F::unknown},
    {"video_quality", F::unknown},
}};

}  // namespace

std::optional<SupportFailure> supportFailure(std::string_view endReason) {
    // Tested first, because the search would end in unknown and record a failure.
    if (endReason == "disconnect") return std::nullopt;
    for (const auto& [reason, failure] : classes) {
        if (reason == endReason) return failure;
    }
    return SupportFailure::unknown;
}

}  // namespace velto::host
