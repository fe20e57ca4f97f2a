#include "VeltoCore/Pairing/PairedDevice.h"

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
    auto sinceReference = duration_cast<system_clock::duration>(duration<double>(secondsSince2001));
    return system_clock::time_point(seconds(referenceUnixSeconds) + sinceReference);
}

JSON PairedDevice::toJSON() const {
    return JSON{{"deviceID", deviceID.toJSON()},
                {"name", name},
                {"publicKey", base64Encode(publicKey)},
                {"tier", velto::toJSON(tier)},
                {"pairedAt", json::number(pairedAt.secondsSince2001, {"pairedAt"})}};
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
