/*
 * Declares a picture stream whose constructor arguments are kept as const members, so the threads
 * involved can read them without locking and only the fields after the mutex change.
 */
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "VeltoHost/Capture/ScreenCaptureBackend.h"

namespace velto::host {

class X11Connection;

// One monitor's picture stream; see X11ScreenCaptureBackend.
class X11ScreenStream final : public ScreenStream {
public:
    X11ScreenStream(std::string displayName, CaptureDisplay display, ScreenStreamConfiguration configuration,
                    SampleHandler onSample, StopHandler onStop);
    ~X11ScreenStream() override;

    void start() override;
    void stop() override;

private:
    // Only declared here, so the destructor has to be defined where this type is complete, since
    // the unique_ptr below deletes it.
    struct Resources;
    void run();

    const std::string displayName_;
    const CaptureDisplay display_;
    const ScreenStreamConfiguration configuration_;
    const SampleHandler onSample_;
    const StopHandler onStop_;

    std::mutex lock_;
    bool started_ = false;
    bool stopped_ = false;
    std::unique_ptr<Resources> resources_;
    std::thread thread_;
    std::atomic<bool> stopping_ = false;
    int wake_ = -1;
};

}  // namespace velto::host
