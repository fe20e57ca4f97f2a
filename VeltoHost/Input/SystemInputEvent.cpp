/*
 * Renders system input events as short one-line texts. describe() picks the wording by the kind of
 * event, and the PrintTo overloads stream that same text.
 */
#include "VeltoHost/Input/SystemInputEvent.h"

#include <cstdio>

#include "VeltoCore/Support/Overloaded.h"

namespace velto::host {

namespace {

std::string pointText(const DesktopPoint& point) {
    char buffer[64];
    // %g keeps six significant digits, so two nearly equal points can read the same.
    std::snprintf(buffer, sizeof buffer, "(%g, %g)", point.x, point.y);
    return buffer;
}

}  // namespace

std::string describe(const SystemInputEvent& event) {
    return std::visit(
        Overloaded{
            [](const MouseEvent& e) {
                return "mouse type " + std::to_string(int(e.type)) + " " + std::string(toString(e.button)) + " at " +
                       pointText(e.point) + " clicks " + std::to_string(e.clickState);
            },
            [](const ScrollWheelEvent& e) {
                return "scroll " + std::to_string(e.wheel1) + "/" + std::to_string(e.wheel2) + " at " + pointText(e.point);
            },
            [](const KeyboardEvent& e) {
                // An empty modifier set prints as "modifiers 0", which differs from no set at all,
                // printed as "as is".
                return "key " + std::to_string(e.keyCode) + (e.down ? " down" : " up") +
                       (e.modifiers ? " modifiers " + std::to_string(e.modifiers->rawValue) : std::string(" as is"));
            },
            [](const TextEvent& e) {
                // Gives the length in UTF-16 units, not the typed text itself.
                return "text of " + std::to_string(e.text.size()) + " units" + (e.down ? " down" : " up");
            },
        },
        event);
}

// GoogleTest looks for PrintTo by argument type. Each alternative needs its own overload, as the
// generic printer would otherwise match better than a conversion to the variant.
void PrintTo(const SystemInputEvent& event, std::ostream* out) { *out << describe(event); }
void PrintTo(const MouseEvent& event, std::ostream* out) { *out << describe(event); }
void PrintTo(const ScrollWheelEvent& event, std::ostream* out) { *out << describe(event); }
void PrintTo(const KeyboardEvent& event, std::ostream* out) { *out << describe(event); }
void PrintTo(const TextEvent& event, std::ostream* out) { *out << describe(event); }

}  // namespace velto::host
