/*
 * Sorts paired devices by pairing time, then by identifier text, so records with equal dates still
 * come out in a repeatable order.
 */
#include "VeltoCore/Pairing/PairStore.h"

#include <algorithm>

namespace velto {

void sortByPairingDate(std::vector<PairedDevice>& devices) {
    std::stable_sort(devices.begin(), devices.end(), [](const PairedDevice& a, const PairedDevice& b) {
        if (a.pairedAt != b.pairedAt) return a.pairedAt < b.pairedAt;
        return a.deviceID.rawValue() < b.deviceID.rawValue();
    });
}

}  // namespace velto
