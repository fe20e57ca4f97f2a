/*
 * Wraps the file store so that a corrupt file is moved out of the way and the operation run once
 * more. device, upsert, remove and all go through recovering, which holds lock_ over the first
 * try, setAside and the second try. If the error is another one, or setAside fails, the caller
 * gets the original exception.
 */
#include "VeltoHost/Pairing/RecoveringPairStore.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "VeltoCore/Support/Log.h"

namespace velto::host {

namespace {

const Log pairingLog(logsubsystem::host, "pairing");

// The stamp counts whole seconds, so two files set aside within one second get the same one; the
// attempt number in asideName then tells them apart.
std::string utcStamp() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

}  // namespace

std::string RecoveringPairStore::asideName(const std::string& fileName, const std::string& stamp, int attempt) {
    auto name = fileName + ".damaged-" + stamp;
    if (attempt > 1) name += "-" + std::to_string(attempt);
    return name;
}

bool RecoveringPairStore::setAside() {
    const auto& file = store_.url();
    const auto stamp = utcStamp();
    for (int attempt = 1; attempt <= 100; ++attempt) {
        // Stays in the damaged file's own folder, since a hard link cannot cross file systems.
        auto aside = file.parent_path() / asideName(file.filename().string(), stamp, attempt);
        // A new name for the same file, never over another one; then the old name goes.
        if (::link(file.c_str(), aside.c_str()) != 0) {
            // Only a taken name is worth another attempt; a different error would most likely meet
            // the next name as well.
            if (errno == EEXIST) continue;
            pairingLog.error("The paired-devices file " + file.string() + " is damaged and could not be kept aside: " +
                             std::strerror(errno) + ".");
            return false;
        }
        // When this fails, both names lead to the same file, so its content is kept, and false
        // makes recovering pass on the corrupt error.
        if (::unlink(file.c_str()) != 0) {
            pairingLog.error("The paired-devices file " + file.string() +
                             " is damaged and could not be replaced: " + std::strerror(errno) + ".");
            return false;
        }
        pairingLog.error("The paired-devices file was damaged. It was kept as " + aside.string() +
                         " and a new, empty list was started: devices paired before must pair again.");
        // Runs while recovering still holds lock_, so the callback must not call device, upsert,
        // remove or all on this store: the mutex is not recursive.
        if (onSetAside_) onSetAside_();
        return true;
    }
    pairingLog.error("The paired-devices file " + file.string() + " is damaged and no free name was found to keep it.");
    return false;
}

template <class Operation>
auto RecoveringPairStore::recovering(Operation operation) -> decltype(operation()) {
    std::lock_guard guard(lock_);
    try {
        return operation();
    } catch (const PairStoreError& error) {
        if (error.errorCase() != PairStoreError::Case::corrupt || !setAside()) throw;
    }
    // Outside the try block, so a second failure goes straight to the caller and there is no loop
    // of recoveries.
    return operation();
}

std::optional<PairedDevice> RecoveringPairStore::device(const DeviceID& id) {
    return recovering([&] { return store_.device(id); });
}

void RecoveringPairStore::upsert(const PairedDevice& device) {
    recovering([&] { store_.upsert(device); });
}

void RecoveringPairStore::remove(const DeviceID& id) {
    recovering([&] { store_.remove(id); });
}

std::vector<PairedDevice> RecoveringPairStore::all() {
    return recovering([&] { return store_.all(); });
}

std::optional<std::string> RecoveringPairStore::whyNotWritable() {
    try {
        // Reads the list first so that a damaged file is set aside before the question is asked;
        // an error that remains becomes the answer.
        all();
    } catch (const std::exception& error) {
        return error.what();
    }
    return store_.whyNotWritable();
}

}  // namespace velto::host
