#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "VeltoHost/Capture/DisplayAudioGate.h"
#include "VeltoHost/Capture/DisplayAudioStream.h"
#include "VeltoHost/Capture/TaskCompletion.h"

namespace velto::host {

// The only place where sound streams are made, started and stopped: keeps one stream running
// for the newest wanted revision and marks it accepted in the gate. Calls run one at a time
// on its strand.
class DisplayAudioLifecycle : public std::enable_shared_from_this<DisplayAudioLifecycle> {
public:
    using MakeStream = std::function<boost::asio::awaitable<std::unique_ptr<DisplayAudioStream>>(std::int64_t revision)>;

    static std::shared_ptr<DisplayAudioLifecycle> make(boost::asio::any_io_executor executor,
                                                       std::shared_ptr<DisplayAudioGate> gate, MakeStream makeStream);

    // Asks for a stream of a new revision; throws the error of the apply run it joined.
    boost::asio::awaitable<void> refresh();
    // Ends for good: the current stream is stopped (a failure stays visible in the gate).
    boost::asio::awaitable<void> stop();

private:
    DisplayAudioLifecycle(boost::asio::any_io_executor executor, std::shared_ptr<DisplayAudioGate> gate,
                          MakeStream makeStream);
    boost::asio::awaitable<void> stopCurrentStream();
    boost::asio::awaitable<void> applyLatestRevision();
    boost::asio::awaitable<void> awaitPendingOrStart();

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::shared_ptr<DisplayAudioGate> gate_;
    MakeStream makeStream_;
    std::unique_ptr<DisplayAudioStream> stream_;
    std::shared_ptr<TaskCompletion> pending_;
    bool ended_ = false;
};

}  // namespace velto::host
