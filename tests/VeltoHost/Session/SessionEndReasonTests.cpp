/*
 * Checks the table that turns the text a session ended with into the failure class kept for
 * support. Several reasons share a class, and a text outside the known set still counts as unknown
 * instead of being dropped. Only an ordinary disconnect records nothing.
 */
#include <gtest/gtest.h>

#include "VeltoHost/Session/SessionEndReason.h"

namespace velto::host {
namespace {

TEST(SessionEndReason, EachReasonIsRecordedAsItsFailureClass) {
    using F = SupportFailure;
    // An empty recorded value means that no failure is noted at all, which differs from
    // F::unknown, a failure without a known class.
    struct Case {
        const char* reason;
        std::optional<SupportFailure> recorded;
    };
    // Similar words can land in different classes: "busy" and "host_busy" are unknown while
    // "file_busy" is a transfer failure, and "curtain_lost" is network while "curtain_exclusion"
    // is unknown. A new reason needs its own row here.
    const Case cases[] = {
        {"disconnect", std::nullopt},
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
        {"desktop_observer", F::unknown},
        {"curtain_exclusion", F::unknown},
        {"error", F::unknown},
        // A client's own reasons, and near misses, compare exactly.
        {"user closed the app", F::unknown},
        {"Timeout", F::unknown},
        {"connection closed ", F::unknown},
        {"", F::unknown},
    };
    // The quotes in the message make a trailing space visible, as in the "connection closed " row.
    for (const auto& c : cases) EXPECT_EQ(supportFailure(c.reason), c.recorded) << '"' << c.reason << '"';
}

}  // namespace
}  // namespace velto::host
