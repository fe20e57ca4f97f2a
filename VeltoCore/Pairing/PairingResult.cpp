/*
 * Converts a pairing verdict to and from its tagged JSON object. Writing visits the variant, so
 * the held case decides both the tag and the body; reading goes the other way and takes the tag
 * first, then asks the body only for that case's field. A new case needs a change in both
 * directions and in the member names.
 */
#include "VeltoCore/Pairing/PairingResult.h"

#include "VeltoCore/Support/Overloaded.h"
#include "VeltoCore/Support/PeerText.h"

namespace velto {

JSON PairingResult::toJSON() const {
    return std::visit(
        Overloaded{
            [](const Accepted& c) { return JSON{{"type", "accepted"}, {"body", {{"tier", velto::toJSON(c.tier)}}}}; },
            [](const Rejected& c) { return JSON{{"type", "rejected"}, {"body", {{"attemptsLeft", c.attemptsLeft}}}}; },
            [](const Denied& c) { return JSON{{"type", "denied"}, {"body", {{"reason", c.reason}}}}; },
        },
        value_);
}

const JSONMemberNames& PairingResult::memberNames() {
    static const JSONMemberNames names{"type", "body", "tier", "attemptsLeft", "reason"};
    return names;
}

PairingResult PairingResult::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader reader(value, codingPath);
    std::string type = reader.string("type");
    if (type == "accepted") {
        JSONObjectReader body = reader.object("body");
        return accepted(authorizationTierFromJSON(body.value("tier"), body.pathTo("tier")));
    }
    // {"type": "rejected", "body": {"attemptsLeft": 2}} becomes Rejected{2}; the count is taken as
    // read, with no range check here.
    if (type == "rejected") return rejected(reader.object("body").int64("attemptsLeft"));
    if (type == "denied") return denied(reader.object("body").string("reason"));
    reader.fail("type", "Unknown pairing result type \"" + peerTextExcerpt(type) + "\".");
}

}  // namespace velto
