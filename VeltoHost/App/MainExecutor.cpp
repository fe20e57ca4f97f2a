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

MainExecutor::Context::~Context() {
    // Work still queued is dropped with its events: the loop has ended.
    QCoreApplication::removePostedEvents(receiver_.get(), mainWorkEvent);
}

void MainExecutor::Context::post(std::unique_ptr<MainWork> work) {
    // Qt takes the event and delivers it on the receiver's thread, safe from any thread.
    QCoreApplication::postEvent(receiver_.get(), new MainWorkEvent(std::move(work)));
}

}  // namespace velto::host
