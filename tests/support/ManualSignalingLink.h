#pragma once
// The signalling client's settings as the host's cloud link chooses them (backoff from 1 s to
// 60 s with 20 % jitter, stable after 30 s; ping every 25 s, pong within 10 s), the jitter's
// draw fixed at the middle and time on clocks that a test moves by hand.

#include <memory>
#include <string>

#include <boost/url/parse.hpp>

#include "VeltoCore/Cloud/CloudSignalingClient.h"

namespace velto::testing {

inline CloudSignalingClient::Configuration manualSignalingLink(const std::string& baseURL, DeviceID device,
                                                               CloudSignalingClient::TokenProvider token,
                                                               std::shared_ptr<WebSocketConnector> connector,
                                                               ManualBootClock& clock, ManualTaskSleeper& sleeper) {
    using namespace std::chrono_literals;
    return CloudSignalingClient::Configuration{*boost::urls::parse_uri(baseURL),
                                               std::move(device),
                                               std::move(token),
                                               std::move(connector),
                                               ReconnectBackoff(1s, 60s, 0.2, 30s),
                                               25s,
                                               10s,
                                               [] { return 0.5; },
                                               &clock,
                                               &sleeper};
}

}  // namespace velto::testing
