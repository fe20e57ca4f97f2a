#pragma once

#include <string>

namespace velto::transport {

// A data channel that a peer creates (offerer) or expects the remote side to open (answerer).
struct DataChannelSpec {
    std::string label;
    friend bool operator==(const DataChannelSpec&, const DataChannelSpec&) = default;
};

}  // namespace velto::transport
