#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "VeltoCore/Support/CancellableTask.h"
#include "VeltoCore/Support/TaskSleeper.h"
#include "VeltoHost/Curtain/PrivacyCurtainBackend.h"

namespace velto::host {

// One privacy curtain, as a state machine on the main thread. Every attempt to raise it names
// a newer generation, so a late step of an older attempt cannot touch a newer one; the curtain
// only comes to the front after capture confirmed that it hides the curtain on exactly the
// curtained displays; and it lapses at its lease deadline unless renewed, and never outlives
// its hard deadline. Every way down is reported once through `revokeInput`.
class PrivacyCurtainController : public std::enable_shared_from_this<PrivacyCurtainController> {
public:
    using Generation = std::uint64_t;
    using DisplaySet = std::set<std::uint32_t>;

    class State {
    public:
        struct Preparing {
            Generation generation;
            friend bool operator==(const Preparing&, const Preparing&) = default;
        };
        struct Active {
            Generation generation;
            friend bool operator==(const Active&, const Active&) = default;
        };
        struct Idle {
            friend bool operator==(const Idle&, const Idle&) = default;
        };
        using Value = std::variant<Preparing, Active, Idle>;

        State() : value_(Idle{}) {}
        template <class Case>
        State(Case value) : value_(value) {}
        template <class T>
        const T* get() const { return std::get_if<T>(&value_); }
        bool isIdle() const { return get<Idle>() != nullptr; }
        friend bool operator==(const State&, const State&) = default;

    private:
        Value value_;
    };

    enum class StopReason {
        replaced,
        emergency,
        expired,
        invalidated,
        preparationFailed,
        requested,
        sessionEnded,
        permissionLost,
        topologyChanged,
        captureFailed,
        systemSleepOrLock,
    };
    static std::string_view toString(StopReason reason);

    class Failure : public std::runtime_error {
    public:
        enum class Case { invalidRequest, staleGeneration, exclusionIncomplete, unavailable };
        explicit Failure(Case kind);
        Case kind() const { return kind_; }

    private:
        Case kind_;
    };

    static constexpr auto expiryCheckInterval = std::chrono::milliseconds(250);

    struct Configuration {
        std::unique_ptr<PrivacyCurtainBackend> backend;
        // Seconds on the clock of every deadline.
        std::function<double()> now;
        std::function<void(StopReason)> revokeInput;
        bool enabled = false;
        double lease = 60;
        std::optional<double> hardLimit;
        bool scheduleExpiry = true;
        // The main thread: the controller, its expiry task and its release run there.
        boost::asio::any_io_executor mainExecutor;
        TaskSleeper* sleeper = &SystemTaskSleeper::shared();
    };

    // The controller is released on the main thread, whichever thread lets go of it last.
    static std::shared_ptr<PrivacyCurtainController> make(Configuration configuration);
    PrivacyCurtainController(const PrivacyCurtainController&) = delete;
    PrivacyCurtainController& operator=(const PrivacyCurtainController&) = delete;

    void prepare(Generation generation, const DisplaySet& displayIDs);
    void acknowledgeExclusion(Generation generation, const DisplaySet& displayIDs);
    void activate(Generation generation);
    // Never fails; does nothing while idle.
    void stop(StopReason reason);
    void expireIfNeeded();
    void renewLease(Generation generation);
    // Stops with `invalidated` when the backend's curtain was undone behind its back.
    void verifyBackend();

    const State& state() const { return state_; }
    Generation generation() const { return generation_; }
    const DisplaySet& displayIDs() const { return displayIDs_; }
    bool exclusionAcknowledged() const { return exclusionAcknowledged_; }
    double deadline() const { return deadline_; }
    double hardDeadline() const { return hardDeadline_; }
    double lease() const { return lease_; }
    bool hasExpiryTask() const { return expiryTask_ != nullptr; }

private:
    explicit PrivacyCurtainController(Configuration configuration);
    ~PrivacyCurtainController();
    bool deadlinesAhead() const;
    void startExpiryTask();
    void cancelExpiryTask();

    State state_;
    Generation generation_ = 0;
    DisplaySet displayIDs_;
    bool exclusionAcknowledged_ = false;
    double deadline_ = 0;
    double hardDeadline_ = 0;
    std::unique_ptr<PrivacyCurtainBackend> backend_;
    std::function<double()> now_;
    std::function<void(StopReason)> revokeInput_;
    bool enabled_;
    double lease_;
    std::optional<double> hardLimit_;
    bool scheduleExpiry_;
    std::shared_ptr<CancellableTask> expiryTask_;
    boost::asio::any_io_executor mainExecutor_;
    TaskSleeper& sleeper_;
};

}  // namespace velto::host
