/*
 * Runs the curtain controller through tables of steps and checks after each step what it threw,
 * which state it is in, which input revocations it asked for and which backend calls it made. A
 * fake backend writes its calls to a log that the test shares, and a hand-moved clock serves both
 * as the controller's time and as its sleeper, so no test waits in real time. Handlers on the main
 * io_context run only when the test polls it. A second test pins how the lease is clamped and how
 * the two deadlines are computed.
 */
#include "VeltoHost/Curtain/PrivacyCurtainController.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

using namespace velto;
using namespace velto::host;
using Controller = PrivacyCurtainController;
using Reason = Controller::StopReason;
using Case = Controller::Failure::Case;

namespace {

// Shared by the test and the fake backend. The controller owns the backend, so the log has to live
// outside it: the test still reads the tearDown event after the controller has been destroyed.
struct BackendLog {
    std::vector<std::string> events;
    // The failure switches stay on once set. Each scenario makes its own log, so they end with the
    // scenario.
    bool failShow = false;
    bool failFront = false;
    bool intact = true;
    PrivacyCurtainBackend::Callback emergency;
    PrivacyCurtainBackend::Callback topology;
};

// A type of its own lets the step loop tell an error that passed through the controller from a
// failure the controller raised itself.
struct BackendError : std::runtime_error {
    BackendError() : std::runtime_error("backend") {}
};

class FakeBackend final : public PrivacyCurtainBackend {
public:
    explicit FakeBackend(std::shared_ptr<BackendLog> log) : log_(std::move(log)) {}
    void show(const std::set<std::uint32_t>& displayIDs, Callback onEmergency, Callback onTopologyChange) override {
        // Logged before the throw, so a failed show still appears in the expected calls, as {"show
        // 2", "tearDown"}. Only the number of displays is recorded, not their identifiers.
        log_->events.push_back("show " + std::to_string(displayIDs.size()));
        if (log_->failShow) throw BackendError();
        // The callbacks are kept only when show succeeds. The test calls them later to play the
        // emergency key and a screen change.
        log_->emergency = std::move(onEmergency);
        log_->topology = std::move(onTopologyChange);
    }
    void orderFront() override {
        log_->events.push_back("front");
        if (log_->failFront) throw BackendError();
    }
    void tearDown() override {
        log_->events.push_back("tearDown");
        // Dropping both callbacks turns a later emergency or topology step into a no-op, because
        // the step loop calls only a callback that is set.
        log_->emergency = nullptr;
        log_->topology = nullptr;
    }
    bool isIntact() override { return log_->intact; }

private:
    std::shared_ptr<BackendLog> log_;
};

// Most operations call the controller. The exceptions are emergency and topology, which call what
// the backend was handed, failShow, failFront and undo, which only change the fake's log, and
// advance, which moves the clock.
enum class Op { prepare, acknowledge, activate, stop, expire, renew, advance, emergency, topology, verify, release, failShow, failFront, undo };
// The first three are states of the controller, while gone means that the test has destroyed it
// and there is no state left to read.
enum class Phase { idle, preparing, active, gone };
// What a step throws: nothing, a controller failure, or the backend's own error.
struct Throws {
    enum { nothing, failure, backend } kind = nothing;
    // Has a meaning only when kind is failure. The trailing underscore keeps the name apart from
    // the enumerator above, which shares the struct's scope.
    Case failure_ = Case::invalidRequest;
};
constexpr Throws ok{};
constexpr Throws fails(Case c) { return Throws{Throws::failure, c}; }
constexpr Throws backendFails{Throws::backend};

// One operation and all that must follow from it. The defaults describe a step that throws
// nothing, calls nothing and ends idle, so a row names only what differs. A step that leaves the
// curtain up therefore has to say so in after, or the check for idle fails.
struct CurtainStep {
    Op op;
    std::uint64_t generation = 0;
    std::set<std::uint32_t> displays = {};
    double seconds = 0;  // advance
    Reason reason = Reason::requested;
    Throws throws = ok;
    Phase after = Phase::idle;
    std::vector<Reason> revoked = {};  // revokeInput calls this step made
    std::vector<std::string> backend = {};  // backend calls this step made
};

struct Scenario {
    std::string name;
    double lease = 60;
    std::optional<double> hardLimit = std::nullopt;
    // When false, no task watches the deadline: a curtain past its lease stays up until an expire,
    // renew or activate step looks at the time. That lets a row advance to the deadline and still
    // expect the old phase.
    bool scheduleExpiry = false;
    bool enabled = true;
    std::vector<CurtainStep> steps;
};

const std::set<std::uint32_t> two{1, 2};
const std::set<std::uint32_t> one{1};

// Prepare, acknowledge and activate generation g over the two displays.
std::vector<CurtainStep> raiseCurtain(std::uint64_t g) {
    return {
        {.op = Op::prepare, .generation = g, .displays = two, .after = Phase::preparing, .backend = {"show 2"}},
        {.op = Op::acknowledge, .generation = g, .displays = two, .after = Phase::preparing},
        {.op = Op::activate, .generation = g, .after = Phase::active, .backend = {"front"}},
    };
}

// Takes the first list by value and appends the others in order, so a scenario can put
// raiseCurtain() before, between or after its own steps.
std::vector<CurtainStep> join(std::vector<CurtainStep> all, const std::vector<CurtainStep>& b, const std::vector<CurtainStep>& c = {},
                       const std::vector<CurtainStep>& d = {}) {
    for (const auto* part : {&b, &c, &d}) all.insert(all.end(), part->begin(), part->end());
    return all;
}

}  // namespace

// The rows pin the controller's rules: generations only grow, acknowledgement must name the same
// displays and come before activation, a deadline counts as passed at the exact moment it is
// reached, and each way down revokes input with its own reason and tears the backend down once.
TEST(PrivacyCurtainController, TransitionTable) {
    const std::vector<Scenario> scenarios = {
        {.name = "raised and lowered on request; a second stop does nothing",
         .steps = join(raiseCurtain(1), {
             {.op = Op::stop, .reason = Reason::requested, .revoked = {Reason::requested}, .backend = {"tearDown"}},
             {.op = Op::stop, .reason = Reason::requested},
         })},
        {.name = "stopping an idle controller calls nothing",
         .steps = {{.op = Op::stop, .reason = Reason::sessionEnded}}},
        {.name = "switched off",
         .enabled = false,
         .steps = {{.op = Op::prepare, .generation = 1, .displays = two, .throws = fails(Case::unavailable)}}},
        {.name = "generation must grow and displays must not be empty",
         .steps = join({
             {.op = Op::prepare, .generation = 0, .displays = two, .throws = fails(Case::invalidRequest)},
             {.op = Op::prepare, .generation = 1, .displays = {}, .throws = fails(Case::invalidRequest)},
         }, raiseCurtain(5), {
             {.op = Op::stop, .reason = Reason::requested, .revoked = {Reason::requested}, .backend = {"tearDown"}},
             {.op = Op::prepare, .generation = 5, .displays = two, .throws = fails(Case::invalidRequest)},
             {.op = Op::prepare, .generation = 6, .displays = two, .after = Phase::preparing, .backend = {"show 2"}},
         })},
        {.name = "a newer prepare replaces the current curtain; older steps are stale",
         .steps = join(raiseCurtain(1), {
             {.op = Op::prepare, .generation = 2, .displays = one, .after = Phase::preparing,
              .revoked = {Reason::replaced}, .backend = {"tearDown", "show 1"}},
             {.op = Op::acknowledge, .generation = 1, .displays = two, .throws = fails(Case::staleGeneration), .after = Phase::preparing},
             {.op = Op::activate, .generation = 1, .throws = fails(Case::staleGeneration), .after = Phase::preparing},
         })},
        {.name = "acknowledging another display set leaves it preparing; activation needs the acknowledgement",
         .steps = {
             {.op = Op::prepare, .generation = 1, .displays = two, .after = Phase::preparing, .backend = {"show 2"}},
             {.op = Op::activate, .generation = 1, .throws = fails(Case::exclusionIncomplete), .after = Phase::preparing},
             {.op = Op::acknowledge, .generation = 1, .displays = one, .throws = fails(Case::exclusionIncomplete), .after = Phase::preparing},
             {.op = Op::acknowledge, .generation = 2, .displays = two, .throws = fails(Case::staleGeneration), .after = Phase::preparing},
             {.op = Op::acknowledge, .generation = 1, .displays = two, .after = Phase::preparing},
             {.op = Op::activate, .generation = 1, .after = Phase::active, .backend = {"front"}},
             {.op = Op::acknowledge, .generation = 1, .displays = two, .throws = fails(Case::staleGeneration), .after = Phase::active},
             {.op = Op::activate, .generation = 1, .throws = fails(Case::staleGeneration), .after = Phase::active},
         }},
        {.name = "show fails: torn down and the backend's error passes through",
         .steps = {
             {.op = Op::failShow},
             {.op = Op::prepare, .generation = 1, .displays = two, .throws = backendFails,
              .revoked = {Reason::preparationFailed}, .backend = {"show 2", "tearDown"}},
         }},
        {.name = "bringing front fails",
         .steps = {
             {.op = Op::failFront},
             {.op = Op::prepare, .generation = 1, .displays = two, .after = Phase::preparing, .backend = {"show 2"}},
             {.op = Op::acknowledge, .generation = 1, .displays = two, .after = Phase::preparing},
             {.op = Op::activate, .generation = 1, .throws = backendFails,
              .revoked = {Reason::preparationFailed}, .backend = {"front", "tearDown"}},
         }},
        {.name = "activation exactly at the deadline is too late",
         .lease = 10,
         .steps = {
             {.op = Op::prepare, .generation = 1, .displays = two, .after = Phase::preparing, .backend = {"show 2"}},
             {.op = Op::acknowledge, .generation = 1, .displays = two, .after = Phase::preparing},
             {.op = Op::advance, .seconds = 10, .after = Phase::preparing},
             {.op = Op::activate, .generation = 1, .throws = fails(Case::unavailable),
              .revoked = {Reason::expired}, .backend = {"tearDown"}},
         }},
        {.name = "the expiry check at the deadline stops the curtain; renewal keeps it",
         .lease = 10,
         .steps = join(raiseCurtain(1), {
             {.op = Op::advance, .seconds = 9, .after = Phase::active},
             {.op = Op::renew, .generation = 1, .after = Phase::active},
             {.op = Op::renew, .generation = 7, .after = Phase::active},  // another generation: ignored
             {.op = Op::advance, .seconds = 9.5, .after = Phase::active},
             {.op = Op::expire, .after = Phase::active},
             {.op = Op::advance, .seconds = 0.5, .after = Phase::active},
             {.op = Op::expire, .revoked = {Reason::expired}, .backend = {"tearDown"}},
         })},
        {.name = "renewing after the deadline expires the curtain",
         .lease = 5,
         .steps = join(raiseCurtain(1), {
             {.op = Op::advance, .seconds = 5, .after = Phase::active},
             {.op = Op::renew, .generation = 1, .revoked = {Reason::expired}, .backend = {"tearDown"}},
         })},
        {.name = "the hard limit wins over every renewal",
         .hardLimit = 300,
         .steps = join(raiseCurtain(1), [] {
             // Five rounds of 59 seconds reach 295, and each renewal comes one second before the
             // lease of 60 runs out. The last renewal alone would carry the curtain to 355, but 5
             // more seconds reach the hard limit of 300, and the expiry check must then stop it.
             std::vector<CurtainStep> steps;
             for (int i = 0; i < 5; ++i) {
                 steps.push_back({.op = Op::advance, .seconds = 59, .after = Phase::active});
                 steps.push_back({.op = Op::renew, .generation = 1, .after = Phase::active});
             }
             steps.push_back({.op = Op::advance, .seconds = 5, .after = Phase::active});
             steps.push_back({.op = Op::expire, .revoked = {Reason::expired}, .backend = {"tearDown"}});
             return steps;
         }())},
        {.name = "the expiry task ends an unrenewed curtain on its own",
         .lease = 2,
         .scheduleExpiry = true,
         .steps = join(raiseCurtain(1), {
             {.op = Op::advance, .seconds = 1.75, .after = Phase::active},
             {.op = Op::advance, .seconds = 0.25, .revoked = {Reason::expired}, .backend = {"tearDown"}},
         })},
        {.name = "the emergency key and a screen change bring the curtain down",
         .steps = join(raiseCurtain(1), {
             {.op = Op::emergency, .revoked = {Reason::emergency}, .backend = {"tearDown"}},
             {.op = Op::emergency},  // after the tear-down the key is gone
         }, raiseCurtain(2), {
             {.op = Op::topology, .revoked = {Reason::topologyChanged}, .backend = {"tearDown"}},
         })},
        {.name = "a curtain undone by another program is lost",
         .steps = {
             {.op = Op::prepare, .generation = 1, .displays = two, .after = Phase::preparing, .backend = {"show 2"}},
             {.op = Op::undo, .after = Phase::preparing},
             {.op = Op::verify, .after = Phase::preparing},  // nothing in front yet
             {.op = Op::acknowledge, .generation = 1, .displays = two, .after = Phase::preparing},
             {.op = Op::activate, .generation = 1, .after = Phase::active, .backend = {"front"}},
             {.op = Op::verify, .revoked = {Reason::invalidated}, .backend = {"tearDown"}},
         }},
        {.name = "released while up",
         .steps = join(raiseCurtain(1), {
             {.op = Op::release, .after = Phase::gone, .revoked = {Reason::invalidated}, .backend = {"tearDown"}},
         })},
        {.name = "released while idle",
         .steps = join(raiseCurtain(1), {
             {.op = Op::stop, .reason = Reason::sessionEnded, .revoked = {Reason::sessionEnded}, .backend = {"tearDown"}},
             {.op = Op::release, .after = Phase::gone},
         })},
    };

    // Context, clock, log and controller are made anew for each scenario, so generations, failure
    // switches and elapsed time do not carry over.
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        boost::asio::io_context main;
        // An io_context that ran out of work stays stopped until restarted.
        auto drain = [&main] {
            main.restart();
            // Runs the handlers that are ready and returns without blocking, so a task asleep on
            // the manual clock does not hold up the test.
            main.poll();
        };
        ManualTaskSleeper clock;
        auto log = std::make_shared<BackendLog>();
        std::vector<Reason> revoked;
        // The controller counts in seconds as a double. Reading the clock that is also its sleeper
        // makes the deadline and the expiry task's sleeps move together.
        auto now = [&clock] { return std::chrono::duration<double>(clock.now()).count(); };
        auto controller = Controller::make({.backend = std::make_unique<FakeBackend>(log),
                                            .now = now,
                                            .revokeInput = [&revoked](Reason r) { revoked.push_back(r); },
                                            .enabled = scenario.enabled,
                                            .lease = scenario.lease,
                                            .hardLimit = scenario.hardLimit,
                                            .scheduleExpiry = scenario.scheduleExpiry,
                                            .mainExecutor = main.get_executor(),
                                            .sleeper = &clock});
        int index = 0;
        for (const auto& step : scenario.steps) {
            SCOPED_TRACE("step " + std::to_string(index++));
            // Both records are emptied before each step, so the expected lists hold only what this
            // step caused and an extra call is blamed on the right step.
            log->events.clear();
            revoked.clear();
            Throws thrown;
            try {
                switch (step.op) {
                case Op::prepare: controller->prepare(step.generation, step.displays); break;
                case Op::acknowledge: controller->acknowledgeExclusion(step.generation, step.displays); break;
                case Op::activate: controller->activate(step.generation); break;
                case Op::stop: controller->stop(step.reason); break;
                case Op::expire: controller->expireIfNeeded(); break;
                case Op::renew: controller->renewLease(step.generation); break;
                case Op::verify: controller->verifyBackend(); break;
                // The callback is empty before the first show and after a tear-down, and the step
                // then does nothing.
                case Op::emergency: if (log->emergency) log->emergency(); break;
                case Op::topology: if (log->topology) log->topology(); break;
                case Op::failShow: log->failShow = true; break;
                case Op::failFront: log->failFront = true; break;
                case Op::undo: log->intact = false; break;
                // Destroying a controller whose curtain is up must itself revoke input and tear
                // down. The pointer is null afterwards, so release has to be the last step of its
                // scenario.
                case Op::release: controller.reset(); break;
                case Op::advance: {
                    // In expiry-check steps, so that the controller's own task sees each one.
                    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(step.seconds));
                    while (left > std::chrono::nanoseconds::zero()) {
                        // Run first so that the expiry task has registered its sleep. A sleep that
                        // started only after the clock moved would wake too late.
                        drain();
                        // The last slice is whatever remains, so the clock stops exactly at the
                        // requested time. The boundary rows need this: with a lease of 2, the
                        // curtain must stand at 1.75 and be down after another 0.25.
                        auto by = std::min<std::chrono::nanoseconds>(left, Controller::expiryCheckInterval);
                        clock.advance(by);
                        left -= by;
                        // Lets the woken task check the deadline and go back to sleep before the
                        // next slice.
                        drain();
                    }
                    break;
                }
                }
            } catch (const Controller::Failure& failure) {
                // Only the failure's kind is kept, as the tables do not describe its text.
                thrown = fails(failure.kind());
            } catch (const BackendError&) {
                thrown = backendFails;
            }
            // Work that the step posted to the main executor must run before the records are
            // compared, or its calls would be missing here and lost when the next step clears
            // them.
            drain();
            EXPECT_EQ(thrown.kind, step.throws.kind);
            // The case is compared only when both sides are controller failures. Any other
            // mismatch has already been reported through kind.
            if (thrown.kind == Throws::failure && step.throws.kind == Throws::failure) {
                EXPECT_EQ(thrown.failure_, step.throws.failure_);
            }
            EXPECT_EQ(revoked, step.revoked);
            EXPECT_EQ(log->events, step.backend);
            if (step.after == Phase::gone) {
                EXPECT_EQ(controller, nullptr);
                // Skips the state checks, which would go through the null pointer.
                continue;
            }
            // Fatal, because everything below dereferences the controller.
            ASSERT_NE(controller, nullptr);
            const auto& state = controller->state();
            switch (step.after) {
            case Phase::idle:
                EXPECT_TRUE(state.isIdle());
                // Idle has to mean that nothing is left over: displays, acknowledgement and expiry
                // task are checked too, whichever way the curtain came down.
                EXPECT_TRUE(controller->displayIDs().empty());
                EXPECT_FALSE(controller->exclusionAcknowledged());
                EXPECT_FALSE(controller->hasExpiryTask());
                break;
            case Phase::preparing:
                ASSERT_NE(state.get<Controller::State::Preparing>(), nullptr);
                // The state carries its own generation, which must agree with the controller's. A
                // replacing prepare has to update both.
                EXPECT_EQ(state.get<Controller::State::Preparing>()->generation, controller->generation());
                EXPECT_FALSE(controller->displayIDs().empty());
                break;
            case Phase::active:
                ASSERT_NE(state.get<Controller::State::Active>(), nullptr);
                EXPECT_EQ(state.get<Controller::State::Active>()->generation, controller->generation());
                // Active without an acknowledgement must not occur, since activation is refused
                // until the display set has been acknowledged.
                EXPECT_TRUE(controller->exclusionAcknowledged());
                break;
            case Phase::gone: break;
            }
        }
        // Destroyed and drained while the clock and the list of revocations still exist, because
        // the controller's callbacks and any handler still queued may refer to them.
        controller.reset();
        drain();
    }
}

// The lease is held between 1 and 60 seconds, and a value that is not a number falls to the lower
// bound. With the time fixed at 100, a lease of 600 becomes 60 and the deadline 160, while -5
// becomes 1 and the deadline 101.
TEST(PrivacyCurtainController, LeaseIsClampedAndTheHardDeadlineDefaultsToNever) {
    boost::asio::io_context main;
    const struct {
        double given;
        double used;
    } cases[] = {{0, 1}, {-5, 1}, {std::nan(""), 1}, {600, 60}, {30, 30}};
    for (const auto& c : cases) {
        auto log = std::make_shared<BackendLog>();
        auto controller = Controller::make({.backend = std::make_unique<FakeBackend>(log),
                                            .now = [] { return 100.0; },
                                            .revokeInput = [](Reason) {},
                                            .enabled = true,
                                            .lease = c.given,
                                            .hardLimit = std::nullopt,
                                            .scheduleExpiry = false,
                                            .mainExecutor = main.get_executor()});
        EXPECT_EQ(controller->lease(), c.used) << c.given;
        controller->prepare(1, two);
        EXPECT_EQ(controller->deadline(), 100.0 + c.used);
        // Without a hard limit the deadline is infinity, which no time reaches, so a comparison
        // with it needs no special case.
        EXPECT_EQ(controller->hardDeadline(), std::numeric_limits<double>::infinity());
    }
}
