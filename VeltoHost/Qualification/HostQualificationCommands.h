#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "VeltoCore/Files/FileDescriptor.h"
#include "VeltoCore/Support/TaskSleeper.h"
#include "VeltoHost/Qualification/QualificationFolder.h"

namespace velto::host {

// The command channel of a qualification run: every request file that appears in the run's
// folder is carried out once, by the handler of its command, and answered with one line of
// JSON in the acknowledgements file ({"id", "command", "ok"}, or {"id", "ok": false, "error"}).
// Main thread.
class HostQualificationCommands : public std::enable_shared_from_this<HostQualificationCommands> {
public:
    enum class Command { stopLANListener };
    static constexpr std::array<Command, 1> allCases{Command::stopLANListener};
    static std::string_view rawValue(Command command);
    static std::optional<Command> fromRawValue(std::string_view text);

    // Runs on the main thread; true when the command succeeded.
    using Handler = std::function<boost::asio::awaitable<bool>()>;

    static constexpr std::chrono::milliseconds pollInterval{250};

    static std::shared_ptr<HostQualificationCommands> make(std::shared_ptr<QualificationFolder> folder,
                                                           std::map<Command, Handler> handlers,
                                                           boost::asio::any_io_executor mainExecutor,
                                                           TaskSleeper& sleeper = SystemTaskSleeper::shared());
    ~HostQualificationCommands();

    // Starts reading the folder every `pollInterval`; stopping ends that for good.
    void start();
    void stop();

    // One pass over the folder: carries out every request not handled before, in the order of
    // their identifiers.
    boost::asio::awaitable<void> handleRequests();

    const std::set<std::string>& handled() const { return handled_; }

private:
    struct Task;
    HostQualificationCommands(std::shared_ptr<QualificationFolder> folder, std::map<Command, Handler> handlers,
                              boost::asio::any_io_executor mainExecutor, TaskSleeper& sleeper);
    boost::asio::awaitable<bool> run(Command command);

    std::shared_ptr<QualificationFolder> folder_;
    std::map<Command, Handler> handlers_;
    std::set<std::string> handled_;
    std::shared_ptr<Task> task_;
    FileDescriptor acknowledgements_;
    boost::asio::any_io_executor mainExecutor_;
    TaskSleeper& sleeper_;
};

}  // namespace velto::host
