#pragma once

#include <string>
#include <vector>

#include "VeltoCore/Protocol/InputEvent.h"
#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Support/JSON.h"
#include "VeltoCore/Support/UUID.h"

namespace velto {

// The "input" channel's message in a desktop canvas session: one event tied to a session.
struct DesktopInput {
    UUID sessionID;
    InputEvent event;

    DesktopInput(UUID sessionID, InputEvent event) : sessionID(sessionID), event(std::move(event)) {}

    friend bool operator==(const DesktopInput&, const DesktopInput&) = default;

    JSON toJSON() const;
    static DesktopInput fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});

    // Sorted keys, "/" escaped.
    Bytes encoded() const;
    static DesktopInput decode(ByteView data);
};

}  // namespace velto
