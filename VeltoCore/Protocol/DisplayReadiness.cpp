/*
 * Writes and reads the display state as a flat object whose "type" member selects the case. Only
 * the ready case has further members: the active display's ID and a list in which
 * DisplayDescriptor converts each entry. The reader settles the type first, so the members of a
 * ready state are required only when the type says so.
 */
#include "VeltoCore/Protocol/DisplayReadiness.h"

#include "VeltoCore/Support/PeerText.h"

namespace velto {

JSON DisplayDescriptor::toJSON() const {
    return JSON{
        {"displayID", displayID},
        {"name", name},
        {"pixelWidth", pixelWidth},
        {"pixelHeight", pixelHeight},
        {"pointsWidth", json::number(pointsWidth, {"pointsWidth"})},
        {"pointsHeight", json::number(pointsHeight, {"pointsHeight"})},
        {"scaleFactor", json::number(scaleFactor, {"scaleFactor"})},
        {"isMain", isMain},
        {"displayGeneration", displayGeneration},
    };
}

DisplayDescriptor DisplayDescriptor::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader r(value, codingPath);
    // Designated initializers run in the order written, so members are read in declaration order
    // and the first bad one is the one reported.
    return DisplayDescriptor{
        .displayID = r.uint32("displayID"),
        .name = r.string("name"),
        .pixelWidth = r.int64("pixelWidth"),
        .pixelHeight = r.int64("pixelHeight"),
        .pointsWidth = r.number("pointsWidth"),
        .pointsHeight = r.number("pointsHeight"),
        .scaleFactor = r.number("scaleFactor"),
        .isMain = r.boolean("isMain"),
        .displayGeneration = r.uint64("displayGeneration"),
    };
}

JSON DisplayReadiness::toJSON() const {
    // A new alternative needs an overload here, or the visit does not compile; it needs a matching
    // type string in fromJSON as well.
    struct Writer {
        JSON operator()(const Ready& ready) const {
            JSON displays = JSON::array();
            for (const auto& display : ready.displays) displays.push_back(display.toJSON());
            return JSON{{"type", "ready"}, {"activeDisplayID", ready.activeDisplayID}, {"displays", std::move(displays)}};
        }
        JSON operator()(const Asleep&) const { return JSON{{"type", "asleep"}}; }
        JSON operator()(const Locked&) const { return JSON{{"type", "locked"}}; }
        JSON operator()(const PermissionDenied&) const { return JSON{{"type", "permissionDenied"}}; }
    };
    return std::visit(Writer{}, value_);
}

const JSONMemberNames& DisplayReadiness::memberNames() {
    // Covers the descriptor's members along with the state's own, so a member added to either
    // reader belongs here too.
    static const JSONMemberNames names{"type",         "activeDisplayID", "displays",    "displayID",
                                       "name",         "pixelWidth",      "pixelHeight", "pointsWidth",
                                       "pointsHeight", "scaleFactor",     "isMain",      "displayGeneration"};
    return names;
}

DisplayReadiness DisplayReadiness::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader r(value, codingPath);
    auto type = r.string("type");
    // These three states return at once, so other members sent along with them are not looked at.
    if (type == "asleep") return Asleep{};
    if (type == "locked") return Locked{};
    if (type == "permissionDenied") return PermissionDenied{};
    // Everything below assumes the type is "ready", which relies on fail not returning.
    if (type != "ready") r.fail("type", "Unknown display readiness \"" + peerTextExcerpt(type) + "\".");
    Ready ready{.activeDisplayID = r.uint32("activeDisplayID"), .displays = {}};
    const auto& displays = r.array("displays");
    // An empty list is accepted and gives a ready state without displays. activeDisplayID is not
    // compared with the entries.
    ready.displays.reserve(displays.size());
    for (std::size_t i = 0; i < displays.size(); ++i) {
        // The index goes into the path, so a failure points at the entry that caused it.
        ready.displays.push_back(DisplayDescriptor::fromJSON(displays[i], json::indexPath(r.pathTo("displays"), i)));
    }
    return ready;
}

}  // namespace velto
