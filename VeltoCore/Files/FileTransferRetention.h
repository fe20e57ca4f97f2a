#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Support/UUID.h"

namespace velto {

// Keeps the partial uploads of one inbox bounded: older than 7 days goes, then the oldest
// others until at most 7 remain and they fit the budget beside the new transfer. Published
// files and every other name are never touched; an upload locked by its receiver is never
// deleted.
class FileTransferRetention {
  public:
    static constexpr std::int64_t maximumAgeSeconds = 604800;
    static constexpr std::size_t maximumEntries = 7;

    struct Entry {
        UUID id;
        std::vector<std::string> files;
        double touched = 0;
        std::uint64_t bytes = 0;
    };

    // `directory` is the receiver's open inbox; the sweep neither opens nor closes it.
    FileTransferRetention(int directory, std::uint64_t maximumBytes)
        : directory_(directory), maximumBytes_(maximumBytes) {}

    // Throws FileTransferError: ioFailure when the inbox cannot be read or a file cannot be
    // deleted (earlier deletions stay), backpressure when the limits cannot be met.
    void sweep(const UUID& excluding, std::uint64_t reserving,
               std::chrono::system_clock::time_point now) const;

    // The transfer identifier in a part or manifest name in canonical upper-case form.
    static std::optional<UUID> transferID(const std::string& fileNamed);

  private:
    struct Reservation {
        UUID id;
        std::uint64_t size = 0;
    };

    std::vector<Entry> scan() const;
    std::optional<Reservation> reservation(const std::string& named) const;
    bool remove(const Entry& entry) const;
    static std::uint64_t totalBytes(const std::vector<Entry>& of, std::uint64_t adding);

    int directory_;
    std::uint64_t maximumBytes_;
};

}  // namespace velto
