/*
 * Keeps a log of backend calls in memory, along with the list of assertions still held, so both
 * can be inspected afterwards. One mutex covers the log, the list, the counter and the refusal
 * switches, so calls may come from one thread while another reads the results. The getters return
 * copies, which later calls do not change.
 */
#include "VeltoCore/Power/RecordingPowerAssertionBackend.h"

#include <algorithm>

namespace velto {

std::optional<std::uint32_t> RecordingPowerAssertionBackend::createAssertion(std::string_view reason) {
    std::lock_guard lock(mutex_);
    if (refusesAssertions_) {
        calls_.push_back({Call::Kind::createAssertion, std::string(reason), 0});
        return std::nullopt;
    }
    // Assertions and activities draw on the same counter, which starts handing out at 1 and so
    // leaves 0 to mean refused. If an activity is declared first and an assertion created next,
    // they get 1 and 2.
    auto id = ++nextID_;
    held_.push_back(id);
    calls_.push_back({Call::Kind::createAssertion, std::string(reason), id});
    return id;
}

void RecordingPowerAssertionBackend::releaseAssertion(std::uint32_t assertion) {
    std::lock_guard lock(mutex_);
    // Logged whether or not the identifier is held, so a repeated release shows up in the log
    // while the held list stays as it was.
    calls_.push_back({Call::Kind::releaseAssertion, {}, assertion});
    std::erase(held_, assertion);
}

std::optional<std::uint32_t> RecordingPowerAssertionBackend::declareUserActivity(std::string_view reason) {
    std::lock_guard lock(mutex_);
    if (refusesUserActivity_) {
        calls_.push_back({Call::Kind::declareUserActivity, std::string(reason), 0});
        return std::nullopt;
    }
    auto id = ++nextID_;
    calls_.push_back({Call::Kind::declareUserActivity, std::string(reason), id});
    return id;
}

void RecordingPowerAssertionBackend::releaseUserActivity(std::uint32_t activity) {
    std::lock_guard lock(mutex_);
    calls_.push_back({Call::Kind::releaseUserActivity, {}, activity});
}

void RecordingPowerAssertionBackend::setRefusesAssertions(bool refuses) {
    std::lock_guard lock(mutex_);
    refusesAssertions_ = refuses;
}

void RecordingPowerAssertionBackend::setRefusesUserActivity(bool refuses) {
    std::lock_guard lock(mutex_);
    refusesUserActivity_ = refuses;
}

std::vector<RecordingPowerAssertionBackend::Call> RecordingPowerAssertionBackend::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::uint32_t> RecordingPowerAssertionBackend::heldAssertions() const {
    std::lock_guard lock(mutex_);
    return held_;
}

}  // namespace velto
