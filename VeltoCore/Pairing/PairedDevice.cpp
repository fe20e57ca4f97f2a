#include "VeltoCore/Pairing/PairedDevice.h"

#include <cmath>

#include "VeltoCore/Support/Base64.h"

namespace velto {

PairingDate PairingDate::now() { return from(std::chrono::system_clock::now()); }

PairingDate PairingDate::from(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto sinceReference = time.time_since_epoch() - seconds(referenceUnixSeconds);
    return PairingDate{duration<double>(sinceReference).count()};
}

std::chrono::system_clock::time_point PairingDate::timePoint() const {
    using namespace std::chrono;
    using Time = system_clock::time_point;
    // A stored file may hold any number (1e300 is valid there). Beyond what the clock holds the
    // date is the clock's first or last instant, never an overflowed conversion; the margin of
    // a second covers the rounding of the bounds to double.
    const double reference = double(referenceUnixSeconds);
    const double latest = duration<double>(Time::max().time_since_epoch()).count() - reference - 1;
    const double earliest = duration<double>(Time::min().time_since_epoch()).count() - reference + 1;
    if (std::isnan(secondsSince2001) || secondsSince2001 < earliest) return Time::min();
    if (secondsSince2001 > latest) return Time::max();
    auto sinceReference = duration_cast<system_clock::duration>(duration<double>(secondsSince2001));
    return Time(seconds(referenceUnixSeconds) + sinceReference);
}

JSON PairedDevice::toJSON() const {
    return JSON{{"deviceID", deviceID.toJSON()},
                {"name", name},
                {"publicKey", base64Encode(publicKey)},
                {"tier", velto::toJSON(tier)},
                {"pairedAt", json::number(pairedAt.secondsSince2001, {"pairedAt"})}};
}

const JSONMemberNames& PairedDevice::memberNames() {
    static const JSONMemberNames names{"deviceID", "name", "publicKey", "tier", "pairedAt"};
    return names;
}

PairedDevice PairedDevice::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader r(value, codingPath);
    return PairedDevice{
        .deviceID = DeviceID::fromJSON(r.value("deviceID"), r.pathTo("deviceID")),
        .name = r.string("name"),
        .publicKey = r.bytes("publicKey"),
        .tier = authorizationTierFromJSON(r.value("tier"), r.pathTo("tier")),
        .pairedAt = PairingDate{r.number("pairedAt")},
    };
}

}  // namespace velto
