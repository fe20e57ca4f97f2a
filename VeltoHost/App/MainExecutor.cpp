#include "VeltoHost/App/MainExecutor.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

namespace velto::host {

namespace {

const QEvent::Type mainWorkEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class MainWorkEvent final : public QEvent {
public:
    explicit MainWorkEvent(std::unique_ptr<MainWork> work) : QEvent(mainWorkEvent), work(std::move(work)) {}
    std::unique_ptr<MainWork> work;
};

}  // namespace

struct MainExecutor::Context::Receiver final : QObject {
    bool event(QEvent* event) override {
        if (event->type() != mainWorkEvent) return QObject::event(event);
        auto work = std::move(static_cast<MainWorkEvent*>(event)->work);
        if (work) work->run();
        return true;
    }
};

MainExecutor::Context::Context() : receiver_(std::make_unique<Receiver>()) {}

MainExecutor::Context::~Context() { close(); }

void MainExecutor::Context::close() {
    {
        std::lock_guard lock(lock_);
        if (closing_) return;
        closing_ = true;
    }
    // Asio runs this context's timers on a thread of its own, which hands their completions to
    // post(), and a coroutine whose wait ends unfinished hands its own end to post(): shutting
    // the services down ends both while the receiver still takes work. Posting to a receiver
    // being deleted corrupted the heap.
    shutdown();
    {
        std::lock_guard lock(lock_);
        closed_ = true;
    }
    // Work still queued is dropped with its events: the loop has ended. What it holds goes now,
    // while what that uses (this context's timers, the session pool's strands) still exists.
    QCoreApplication::removePostedEvents(receiver_.get(), mainWorkEvent);
}

void MainExecutor::Context::post(std::unique_ptr<MainWork> work) {
    {
        std::lock_guard lock(lock_);
        if (!closed_) {
            // Qt takes the event and delivers it on the receiver's thread, safe from any thread.
            QCoreApplication::postEvent(receiver_.get(), new MainWorkEvent(std::move(work)));
            return;
        }
    }
    // The loop has ended: the work is destroyed here, outside the lock, since destroying a
    // coroutine posts again.
}

}  // namespace velto::host
