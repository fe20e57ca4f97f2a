/*
 * Checks, negotiates and serialises the feature set of a session side. Validation ties members
 * together: the canvas features need canvas version 1, and a size limit must be non-zero exactly
 * when its feature is on. Writing validates before it builds the object and reading validates
 * after the members are filled in, so an inconsistent set passes in neither direction.
 * Intersection works differently: it accepts inconsistent input and builds its result so that the
 * same rules hold.
 */
#include "VeltoCore/Protocol/SessionCapabilities.h"

#include <algorithm>

namespace velto {

namespace {

// Gives the first broken rule as text, or nothing. With the feature on, the valid range is 1 to
// the ceiling; with it off, only 0 is valid.
std::optional<std::string> sizeProblem(const char* name, std::int64_t value, bool featureEnabled,
                                       std::int64_t ceiling) {
    if (value < 0 || value > ceiling) {
        return std::string(name) + " " + std::to_string(value) + " outside 0..." + std::to_string(ceiling);
    }
    if (featureEnabled && value == 0) return std::string(name) + " is 0 while its feature is enabled";
    if (!featureEnabled && value != 0) {
        return std::string(name) + " is " + std::to_string(value) + " while its feature is disabled";
    }
    return std::nullopt;
}

struct AgreedSize {
    bool enabled;
    std::int64_t bytes;
};

// Takes the smallest of both sizes and the cap, with negative sizes counted as 0. With both sides
// on, 60000 and 50000 under a cap of 48000 agree on 48000; a size of 0 or less on either side
// turns the feature off.
AgreedSize agreeSize(bool ours, std::int64_t ourBytes, bool theirs, std::int64_t theirBytes, std::int64_t cap) {
    std::int64_t agreed = std::min({std::max<std::int64_t>(ourBytes, 0), std::max<std::int64_t>(theirBytes, 0), cap});
    bool enabled = ours && theirs && agreed != 0;
    // A disabled feature gets size 0, as sizeProblem demands, even if both sides offered bytes.
    return {enabled, enabled ? agreed : 0};
}

}  // namespace

std::optional<std::string> SessionCapabilities::validationProblem() const {
    // An absent version compares unequal to 1, so it counts as no canvas.
    bool canvasV1 = desktopCanvasVersion == 1;
    if (highResolutionCanvas && !canvasV1) return "highResolutionCanvas requires canvas v1";
    if (privacyCurtain && !canvasV1) return "privacyCurtain requires canvas v1";
    // With the curtain on, the check above has already forced version 1, so the range matters only
    // without it. Version 2 alone passes here, but version 2 with highResolutionCanvas has failed
    // earlier.
    if (!privacyCurtain && desktopCanvasVersion && (*desktopCanvasVersion < 1 || *desktopCanvasVersion > 255)) {
        return "desktopCanvasVersion outside 1...255";
    }
    if (auto problem = sizeProblem("maxFileChunkBytes", maxFileChunkBytes, fileTransfer, maxFileChunkBytesCeiling)) {
        return problem;
    }
    return sizeProblem("maxClipboardBytes", maxClipboardBytes, clipboard, maxClipboardBytesCeiling);
}

SessionCapabilities SessionCapabilities::intersect(const SessionCapabilities& with) const {
    SessionCapabilities result;
    // Version 1 is the only one that can be agreed: two sides that both announce 2 end up with no
    // version and no canvas features.
    bool canvasV1 = desktopCanvasVersion == 1 && with.desktopCanvasVersion == 1;
    if (canvasV1) result.desktopCanvasVersion = 1;
    result.highResolutionCanvas = canvasV1 && highResolutionCanvas && with.highResolutionCanvas;
    result.privacyCurtain = canvasV1 && privacyCurtain && with.privacyCurtain;
    result.audio = audio && with.audio;
    result.displaySwitching = displaySwitching && with.displaySwitching;
    // Flag and size are agreed together, so that one cannot be set without the other.
    auto files = agreeSize(fileTransfer, maxFileChunkBytes, with.fileTransfer, with.maxFileChunkBytes,
                           maxFileChunkBytesCeiling);
    result.fileTransfer = files.enabled;
    result.maxFileChunkBytes = files.bytes;
    auto clip = agreeSize(clipboard, maxClipboardBytes, with.clipboard, with.maxClipboardBytes,
                          maxClipboardBytesCeiling);
    result.clipboard = clip.enabled;
    result.maxClipboardBytes = clip.bytes;
    return result;
}

JSON SessionCapabilities::toJSON() const {
    // Checked before anything is built, so a failed call yields no partial object.
    if (auto problem = validationProblem()) throw EncodingError(*problem);
    JSON value = {
        {"highResolutionCanvas", highResolutionCanvas},
        {"audio", audio},
        {"clipboard", clipboard},
        {"fileTransfer", fileTransfer},
        {"displaySwitching", displaySwitching},
        {"maxFileChunkBytes", maxFileChunkBytes},
        {"maxClipboardBytes", maxClipboardBytes},
    };
    // A false curtain flag is left out so older readers see the same object as before.
    if (privacyCurtain) value["privacyCurtain"] = true;
    // An absent version is left out, not written as null.
    if (desktopCanvasVersion) value["desktopCanvasVersion"] = *desktopCanvasVersion;
    return value;
}

const JSONMemberNames& SessionCapabilities::memberNames() {
    // Must list each member that fromJSON reads; SignalingMessage's name list includes this one.
    static const JSONMemberNames names{"desktopCanvasVersion",
                                       "highResolutionCanvas",
                                       "privacyCurtain",
                                       "audio",
                                       "clipboard",
                                       "fileTransfer",
                                       "displaySwitching",
                                       "maxFileChunkBytes",
                                       "maxClipboardBytes"};
    return names;
}

SessionCapabilities SessionCapabilities::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader reader(value, codingPath);
    SessionCapabilities result;
    // The canvas version and the two flags after it may be missing, which means no version and
    // false. The remaining members are read as required ones.
    result.desktopCanvasVersion = reader.optionalInt64("desktopCanvasVersion");
    result.highResolutionCanvas = reader.optionalBoolean("highResolutionCanvas").value_or(false);
    result.privacyCurtain = reader.optionalBoolean("privacyCurtain").value_or(false);
    result.audio = reader.boolean("audio");
    result.clipboard = reader.boolean("clipboard");
    result.fileTransfer = reader.boolean("fileTransfer");
    result.displaySwitching = reader.boolean("displaySwitching");
    result.maxFileChunkBytes = reader.int64("maxFileChunkBytes");
    result.maxClipboardBytes = reader.int64("maxClipboardBytes");
    // Runs last because the rules compare members with each other.
    if (auto problem = result.validationProblem()) reader.fail("maxFileChunkBytes", *problem);
    return result;
}

}  // namespace velto
