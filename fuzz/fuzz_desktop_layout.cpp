#include <cmath>
#include <string>

#include "FuzzCheck.h"
#include "VeltoCore/Protocol/ControlMessage.h"

// The input is the body of a desktopLayout control message; a layout that decodes is then
// used the way the input injection uses it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velto;
    std::string text = R"({"type":"desktopLayout","body":)";
    text.append(reinterpret_cast<const char*>(data), size);
    text += "}";
    try {
        auto message = ControlMessage::decode(bytesOf(text));
        const auto* body = message.get<ControlMessage::DesktopLayout>();
        VELTO_FUZZ_CHECK(body != nullptr);
        const auto& layout = body->layout;
        VELTO_FUZZ_CHECK(!layout.validationProblem());
        VELTO_FUZZ_CHECK(ControlMessage::decode(message.encoded()) == message);
        SessionCapabilities capabilities;
        capabilities.desktopCanvasVersion = 1;
        (void)layout.isAllowed(capabilities);
        for (double x : {0.0, 0.25, 0.5, 0.999, 1.0}) {
            for (double y : {0.0, 0.5, 1.0}) {
                if (auto point = layout.point(x, y)) {
                    VELTO_FUZZ_CHECK(std::isfinite(point->x) && std::isfinite(point->y));
                }
            }
        }
    } catch (const DecodingError&) {
    }
    return 0;
}
