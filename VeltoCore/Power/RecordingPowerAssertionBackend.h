#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoCore/Power/PowerAssertionBackend.h"

namespace velto {

// Test double: records every call in order and answers with increasing identifiers, or
// refuses while told to.
class RecordingPowerAssertionBackend final : public PowerAssertionBackend {
public:
    struct Call {
        enum class Kind { createAssertion, releaseAssertion, declareUserActivity, releaseUserActivity };
        Kind kind;
        std::string reason;        // for create and declare
        std::uint32_t identifier;  // the released one, or the one handed out (0 when refused)

        friend bool operator==(const Call&, const Call&) = default;
    };

    std::optional<std::uint32_t> createAssertion(std::string_view reason) override;
    void releaseAssertion(std::uint32_t assertion) override;
    std::optional<std::uint32_t> declareUserActivity(std::string_view reason) override;
    void releaseUserActivity(std::uint32_t activity) override;

    void setRefusesAssertions(bool refuses);
    void setRefusesUserActivity(bool refuses);

    std::vector<Call> calls() const;
    // Assertions created and not yet released.
    std::vector<std::uint32_t> heldAssertions() const;

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<std::uint32_t> held_;
    std::uint32_t nextID_ = 0;
    bool refusesAssertions_ = false;
    bool refusesUserActivity_ = false;
};

}  // namespace velto
