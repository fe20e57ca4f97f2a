/*
 * Runs the cloud service as a child process and talks to it in lines of JSON over its standard
 * input and output. The constructor writes the certificate and key to a temporary folder, spawns
 * the program and waits for a first line giving its port. After that each command is one line out
 * and one line back, matched only by order, and nothing here locks, so commands must not overlap.
 * Closing the child's input is the request to end, and stop() releases whatever has been acquired
 * so far.
 */
#include "doubles/TestCloudService.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

extern char** environ;

namespace velto::testing {

namespace {

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

// authority_ is made from the member serverName_, since the parameter has been moved from; this
// relies on serverName_ being declared first.
TestCloudService::TestCloudService(std::string serverName, std::optional<Listening> at)
    : serverName_(std::move(serverName)), authority_(TestCertificateAuthority::make(serverName_)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velto-cloud-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make the service's folder");
    directory_ = pattern;
    writeFile(directory_ + "/server.pem", authority_.serverCertificatePEM);
    writeFile(directory_ + "/server.key", authority_.serverKeyPEM);

    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child held the write end
    // of its own input, it would never see that input end.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    std::vector<std::string> arguments = {VELTO_TEST_CLOUD_EXECUTABLE, directory_ + "/server.pem", directory_ + "/server.key"};
    // Without `at`, no address or port is passed and address_ keeps its default of 127.0.0.1.
    if (at) {
        address_ = at->address;
        arguments.push_back(at->address);
        arguments.push_back(std::to_string(at->port));
    }
    std::vector<char*> argv;
    // These pointers refer to the strings in `arguments`, which must not change until the spawn is
    // done.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here so that reading its output reports an end once it exits.
    close(toChild[0]);
    close(fromChild[1]);
    input_ = toChild[1];
    output_ = fromChild[0];
    if (failed != 0) {
        // A failed spawn leaves no process to wait for; 0 makes stop() skip that step and only
        // close the pipes and remove the folder.
        pid_ = 0;
        stop();
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    // The destructor does not run for a constructor that throws, so a missing, malformed or late
    // first line has to be cleaned up here.
    try {
        auto first = nlohmann::json::parse(readLine());
        port_ = first.at("port").get<std::uint16_t>();
    } catch (...) {
        stop();
        throw;
    }
}

TestCloudService::~TestCloudService() {
    stop();
}

void TestCloudService::stop() {
    if (input_ >= 0) close(std::exchange(input_, -1));  // the service ends when its input ends
    if (pid_ > 0) {
        int status = 0;
        // Allows about two seconds (200 times 10 ms) to exit. waitpid gives 0 while the child runs
        // and its id once it is reaped.
        for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
        // If the loop already reaped the child, this call gives -1 and the kill is skipped; 0
        // means it is still running.
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = 0;
    }
    // Closed only after the child is gone, so that it can still write while it shuts down.
    if (output_ >= 0) close(std::exchange(output_, -1));
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

// Bytes past the line end stay in pending_ for the next call: with "{}\n{" it returns "{}" and
// keeps "{". The 20 seconds apply to each wait for more bytes, not to the whole line.
std::string TestCloudService::readLine() {
    for (;;) {
        auto end = pending_.find('\n');
        if (end != std::string::npos) {
            auto line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        pollfd ready{output_, POLLIN, 0};
        if (poll(&ready, 1, 20000) <= 0) throw std::runtime_error("the test cloud service does not answer");
        char chunk[4096];
        auto count = read(output_, chunk, sizeof chunk);
        if (count <= 0) throw std::runtime_error("the test cloud service ended");
        pending_.append(chunk, static_cast<std::size_t>(count));
    }
}

nlohmann::json TestCloudService::command(const nlohmann::json& request) {
    // dump() without indentation escapes line breaks inside strings, so the added one is the only
    // one and marks the end of the request.
    auto line = request.dump() + "\n";
    if (write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        throw std::runtime_error("cannot command the test cloud service");
    }
    return nlohmann::json::parse(readLine());
}

void TestCloudService::addToken(const std::string& token, const std::string& device, const std::string& account) {
    // Returns only after the service has answered, so requests made afterwards follow the command.
    command({{"op", "token"}, {"token", token}, {"device", device}, {"account", account}});
}

std::string TestCloudService::baseURL(const std::string& scheme) const {
    return scheme + "://" + serverName_ + ":" + std::to_string(port_);
}

BeastTransportOptions TestCloudService::options() const {
    BeastTransportOptions options;
    auto port = port_;
    auto address = boost::asio::ip::make_address(address_);
    // The resolver holds copies, so the options do not depend on this object's lifetime. The
    // coroutine reads them from the lambda itself, which must therefore live until the awaitable
    // has finished.
    options.resolve = [port, address, name = serverName_](std::string host, std::string)
        -> boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>> {
        std::vector<boost::asio::ip::tcp::endpoint> endpoints;
        // Any other host gets an empty list, and the port asked for is ignored in favour of the
        // service's own.
        if (host == name) endpoints.emplace_back(address, port);
        co_return endpoints;
    };
    options.certificateAuthorities = authority_.certificatePEM;
    return options;
}

}  // namespace velto::testing
