#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

#include "VeltoCore/Pairing/PairStore.h"
#include "VeltoCore/Support/Bytes.h"

namespace velto {

class PairStoreError : public std::runtime_error {
public:
    enum class Case {
        unreadable,  // the file exists but could not be read
        corrupt,     // the file was read but is not a list of paired devices
        unwritable,  // the folder or the new file could not be written
    };

    PairStoreError(Case errorCase, std::filesystem::path path, const std::string& description)
        : std::runtime_error(description), case_(errorCase), path_(std::move(path)) {}

    Case errorCase() const { return case_; }
    const std::filesystem::path& path() const { return path_; }

private:
    Case case_;
    std::filesystem::path path_;
};

// The paired devices in one JSON file, re-read by every operation. Writes replace the file
// atomically (temporary file, fsync, rename, fsync of the folder) with mode 0600 in folders
// created 0700, each new folder flushed into its parent; a save removes the temporary files
// that earlier saves cut short left behind. A file that cannot be read or decoded fails every operation and
// is never repaired or replaced by the store.
class FilePairStore final : public PairStore {
public:
    // Touches nothing on disk.
    explicit FilePairStore(std::filesystem::path url) : url_(std::move(url)) {}

    // $XDG_DATA_HOME/VeltoHost/paired-devices.json, or ~/.local/share/... without XDG_DATA_HOME.
    static std::filesystem::path defaultLocation();

    const std::filesystem::path& url() const { return url_; }

    std::optional<PairedDevice> device(const DeviceID& id) override;
    void upsert(const PairedDevice& device) override;
    void remove(const DeviceID& id) override;
    std::vector<PairedDevice> all() override;
    // The file cannot be read, or the nearest folder of it that exists takes no new file.
    std::optional<std::string> whyNotWritable() override;

    // The file's format: one JSON array of records, sorted keys, "/" escaped. Decoding throws
    // DecodingError.
    static std::vector<PairedDevice> decodeFile(ByteView data);
    static Bytes encodeFile(const std::vector<PairedDevice>& devices);

    // A temporary file of a save that has not been touched for this long is a leftover of a
    // save cut short; the next save removes it.
    static constexpr std::chrono::seconds staleTemporaryAge{60};

private:
    std::vector<PairedDevice> read() const;
    void write(const std::vector<PairedDevice>& devices) const;

    std::string temporaryPrefix() const;  // followed by six random characters
    void removeStaleTemporaries(const std::filesystem::path& folder) const;
    std::filesystem::path url_;
    std::mutex lock_;
};

}  // namespace velto
