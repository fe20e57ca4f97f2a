#include "VeltoHost/Platform/Mutter/MutterStateProbe.h"

#include <gio/gio.h>

#include <string>

#include "VeltoHost/Platform/Mutter/MutterRemoteDesktopSession.h"

namespace velto::host::mutter {

namespace {

// One round over the kept connection, reopened when it was closed. A question that times out
// has no answer; one that fails otherwise (mutter gone from the bus) is a plain no.
MutterStateProbe::Answers askMutter(const DBusBus& bus, std::shared_ptr<DBusConnection>& connection) {
    if (!connection || connection->isClosed()) connection = DBusConnection::open(bus);
    if (!connection) return {false, true};
    MutterStateProbe::Answers answers;
    auto cast = connection->property(screenCastService, "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast",
                                     "Version", MutterStateProbe::answerTimeout);
    if (cast) {
        answers.recordingGranted = true;
    } else if (!cast.timedOut()) {
        answers.recordingGranted = false;
    }
    auto mode = connection->property(displayConfigService, "/org/gnome/Mutter/DisplayConfig",
                                     "org.gnome.Mutter.DisplayConfig", "PowerSaveMode", MutterStateProbe::answerTimeout);
    // mutter's power-save mode: 0 is on; standby, suspend and off are asleep.
    if (mode && g_variant_is_of_type(mode.value.get(), G_VARIANT_TYPE_INT32)) {
        answers.displaysAsleep = g_variant_get_int32(mode.value.get()) != 0;
    } else if (!mode.timedOut()) {
        answers.displaysAsleep = true;
    }
    return answers;
}

}  // namespace

MutterStateProbe::MutterStateProbe(const DBusBus& bus)
    : MutterStateProbe([bus, connection = std::shared_ptr<DBusConnection>()]() mutable {
          return askMutter(bus, connection);
      }) {}

MutterStateProbe::MutterStateProbe(Ask ask, std::chrono::milliseconds freshWait)
    : ask_(std::move(ask)), freshWait_(freshWait), worker_([this] { run(); }) {}

MutterStateProbe::~MutterStateProbe() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

bool MutterStateProbe::screenRecordingGranted() {
    refresh();
    std::lock_guard guard(mutex_);
    return recordingGranted_;
}

bool MutterStateProbe::displaysAsleep() {
    refresh();
    std::lock_guard guard(mutex_);
    return displaysAsleep_;
}

std::uint64_t MutterStateProbe::answeredRounds() const {
    std::lock_guard guard(mutex_);
    return answered_;
}

void MutterStateProbe::refresh() {
    std::unique_lock guard(mutex_);
    // A round that still runs answers this check too; only an idle probe starts another.
    if (requested_ == answered_) ++requested_;
    auto wanted = requested_;
    changed_.notify_all();
    changed_.wait_for(guard, freshWait_, [&] { return answered_ >= wanted || stopping_; });
}

void MutterStateProbe::run() {
    std::unique_lock guard(mutex_);
    for (;;) {
        changed_.wait(guard, [&] { return stopping_ || requested_ > answered_; });
        if (stopping_) return;
        guard.unlock();
        auto answers = ask_();
        guard.lock();
        if (answers.recordingGranted) recordingGranted_ = *answers.recordingGranted;
        if (answers.displaysAsleep) displaysAsleep_ = *answers.displaysAsleep;
        answered_ = requested_;
        changed_.notify_all();
    }
}

}  // namespace velto::host::mutter
