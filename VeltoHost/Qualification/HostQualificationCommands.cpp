/*
 * Turns request files found in a qualification folder into calls of command handlers, and appends
 * one JSON line per request to the acknowledgements file. A polling coroutine on the main executor
 * reads the folder, skips identifiers it has seen before, and awaits one handler before it goes on
 * to the next request. Between passes the loop holds the object only weakly, so it also ends at
 * its next pass once the last outside reference is gone. The object has to be owned by a
 * shared_ptr, because start() relies on weak_from_this().
 */
#include "VeltoHost/Qualification/HostQualificationCommands.h"

#include <exception>


#include "VeltoCore/Support/CancellableTask.h"
#include "VeltoCore/Support/JSON.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoCore/Support/PeerText.h"
#include "VeltoHost/HostLogs.h"

namespace asio = boost::asio;

namespace velto::host {
// The reading loop. Its cancellation is emitted on the main thread, and only once the loop has
// begun; a loop stopped before it began ends at its first step.
struct HostQualificationCommands::Task {
    std::shared_ptr<CancellableTask> running;
    // Lives in the state shared by the object and the loop, so the loop can read it even after the
    // object is gone.
    bool stopped = false;
};

std::string_view HostQualificationCommands::rawValue(Command command) {
    switch (command) {
        case Command::stopLANListener: return "stop_lan_listener";
    }
    return {};
}

// Searches allCases, so a command missing from that array is not recognised even if rawValue()
// names it. The match is exact: "stop_lan_listener" is found, "Stop_LAN_Listener" is not.
std::optional<HostQualificationCommands::Command> HostQualificationCommands::fromRawValue(std::string_view text) {
    for (auto command : allCases) {
        if (rawValue(command) == text) return command;
    }
    return std::nullopt;
}

std::shared_ptr<HostQualificationCommands> HostQualificationCommands::make(std::shared_ptr<QualificationFolder> folder,
                                                                           std::map<Command, Handler> handlers,
                                                                           asio::any_io_executor mainExecutor,
                                                                           TaskSleeper& sleeper) {
    return std::shared_ptr<HostQualificationCommands>(
        new HostQualificationCommands(std::move(folder), std::move(handlers), std::move(mainExecutor), sleeper));
}

HostQualificationCommands::HostQualificationCommands(std::shared_ptr<QualificationFolder> folder,
                                                     std::map<Command, Handler> handlers,
                                                     asio::any_io_executor mainExecutor, TaskSleeper& sleeper)
    : folder_(std::move(folder)),
      handlers_(std::move(handlers)),
      acknowledgements_(folder_->openForAppending(QualificationFolder::acknowledgementsFile)),
      mainExecutor_(std::move(mainExecutor)),
      sleeper_(sleeper) {}

HostQualificationCommands::~HostQualificationCommands() = default;

void HostQualificationCommands::start() {
    if (task_) return;
    auto task = std::make_shared<Task>();
    task_ = task;
    std::weak_ptr<HostQualificationCommands> weak = weak_from_this();
    // The loop captures only the sleeper's address, so it can sleep without holding the object;
    // the sleeper has to outlive the loop.
    TaskSleeper* sleeper = &sleeper_;
    auto loop = [weak, task, sleeper]() -> asio::awaitable<void> {
        while (!task->stopped) {
            {
                // This strong reference spans one pass: it keeps the object alive while handlers
                // run and is dropped before the sleep.
                auto self = weak.lock();
                if (!self) break;
                co_await self->handleRequests();
            }
            if (task->stopped) break;
            co_await sleeper->sleep(pollInterval);
        }
    };
    task->running = CancellableTask::spawn(mainExecutor_, std::move(loop));
}

void HostQualificationCommands::stop() {
    auto task = std::exchange(task_, nullptr);
    if (!task || task->stopped) return;
    task->stopped = true;
    task->running->cancel();
}

asio::awaitable<void> HostQualificationCommands::handleRequests() {
    for (auto& request : folder_->requests()) {
        // The identifier is recorded before the handler runs, so a request that fails, or whose
        // file is rewritten later, is not carried out again. The set is in memory only, so a new
        // object starts afresh with files left in the folder.
        if (!handled_.insert(request.id).second) continue;
        JSON acknowledgement{{"id", request.id}};
        if (auto command = fromRawValue(request.text)) {
            acknowledgement["command"] = std::string(rawValue(*command));
            bool succeeded = co_await run(*command);
            acknowledgement["ok"] = succeeded;
        } else {
            qualificationLog.error("Qualification request " + request.id +
                                   " names no command: " + peerTextExcerpt(request.text));
            acknowledgement["ok"] = false;
            acknowledgement["error"] = "unknown command";
        }
        if (!appendLine(acknowledgements_, writeJSON(acknowledgement, JSONStyle::sortedKeys))) {
            qualificationLog.error("Qualification acknowledgement for " + request.id +
                                   " could not be written");
        }
    }
}

asio::awaitable<bool> HostQualificationCommands::run(Command command) {
    auto handler = handlers_.find(command);
    if (handler == handlers_.end() || !handler->second) co_return false;
    try {
        // The copy lives in this coroutine's frame, so what the handler captured lasts until its
        // coroutine has been awaited.
        auto action = handler->second;
        bool succeeded = co_await action();
        co_return succeeded;
    } catch (const std::exception& error) {
        qualificationLog.error(std::string("Qualification command ") + std::string(rawValue(command)) +
                               " failed: " + error.what());
    }
    co_return false;
}

}  // namespace velto::host
