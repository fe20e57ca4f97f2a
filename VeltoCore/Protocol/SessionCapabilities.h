#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Support/JSON.h"

namespace velto {

// The features one side of a session can handle. Written nested inside hello, helloAck and
// the control channel's capabilities message, whose writers sort the keys.
struct SessionCapabilities {
    static constexpr std::int64_t maxFileChunkBytesCeiling = 48000;
    static constexpr std::int64_t maxClipboardBytesCeiling = 45000;

    static const SessionCapabilities legacyUnsupported;
    static const SessionCapabilities v1Baseline;
    static const SessionCapabilities standard;
    // Everything the host can do; intersected with each client's capabilities at hello and at
    // every renegotiation.
    static const SessionCapabilities hostCapabilityOffer;

    std::optional<std::int64_t> desktopCanvasVersion;
    bool highResolutionCanvas = false;
    bool privacyCurtain = false;
    bool audio = false;
    bool clipboard = false;
    bool fileTransfer = false;
    bool displaySwitching = false;
    std::int64_t maxFileChunkBytes = 0;
    std::int64_t maxClipboardBytes = 0;

    constexpr SessionCapabilities() = default;
    // Memberwise; checks nothing.
    constexpr SessionCapabilities(bool audio, bool clipboard, bool fileTransfer, bool displaySwitching,
                                  std::int64_t maxFileChunkBytes, std::int64_t maxClipboardBytes,
                                  std::optional<std::int64_t> desktopCanvasVersion = std::nullopt,
                                  bool highResolutionCanvas = false, bool privacyCurtain = false)
        : desktopCanvasVersion(desktopCanvasVersion),
          highResolutionCanvas(highResolutionCanvas),
          privacyCurtain(privacyCurtain),
          audio(audio),
          clipboard(clipboard),
          fileTransfer(fileTransfer),
          displaySwitching(displaySwitching),
          maxFileChunkBytes(maxFileChunkBytes),
          maxClipboardBytes(maxClipboardBytes) {}

    // The first inconsistency found, or nothing.
    std::optional<std::string> validationProblem() const;

    // What both sides share; symmetric, and always valid.
    SessionCapabilities intersect(const SessionCapabilities& with) const;

    // Throws EncodingError with the problem text when the value is not valid.
    JSON toJSON() const;
    // Throws DecodingError; a value that fails validation is data corrupted at "maxFileChunkBytes".
    static SessionCapabilities fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});

    // The members its reader uses, nested values' included (see JSONMemberNames).
    static const JSONMemberNames& memberNames();
    friend bool operator==(const SessionCapabilities&, const SessionCapabilities&) = default;
};

inline constexpr SessionCapabilities SessionCapabilities::legacyUnsupported{};
inline constexpr SessionCapabilities SessionCapabilities::v1Baseline{};
inline constexpr SessionCapabilities SessionCapabilities::standard{true, false, false, false, 0, 0};
inline constexpr SessionCapabilities SessionCapabilities::hostCapabilityOffer{
    true, true, true, true, 45000, 45000, 1, true, true};

}  // namespace velto
