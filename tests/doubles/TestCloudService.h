#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "VeltoCore/Cloud/BeastTransportOptions.h"
#include "doubles/TestCertificateAuthority.h"

namespace velto::testing {

// The loopback cloud service (the velto-test-cloud program), started for one test with a
// private CA made for it, and scripted through commands. Clients reach it under `hostName`
// through the transports' resolver seam and trust its CA through their CA seam.
class TestCloudService {
public:
    static constexpr const char* hostName = "cloud.velto.test";

    // Where the service listens when not on 127.0.0.1 at a free port: another loopback address
    // and a fixed port, for a program that reaches it by name through a hosts file.
    struct Listening {
        std::string address;
        std::uint16_t port = 0;
    };

    // Throws std::runtime_error when the program cannot be started or cannot listen there.
    // `serverName` is the one name it answers to (a public-looking one where a client takes
    // only public addresses).
    explicit TestCloudService(std::string serverName = hostName, std::optional<Listening> at = std::nullopt);
    ~TestCloudService();
    TestCloudService(const TestCloudService&) = delete;
    TestCloudService& operator=(const TestCloudService&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& address() const { return address_; }
    const std::string& serverName() const { return serverName_; }
    // "https://<server name>:<port>", and the same with another scheme.
    std::string baseURL(const std::string& scheme = "https") const;
    // Options that reach this service and trust only its CA.
    BeastTransportOptions options() const;
    const TestCertificateAuthority& authority() const { return authority_; }

    // Sends one command and returns the service's answer (see the program's `command`).
    nlohmann::json command(const nlohmann::json& request);
    // Registers a bearer token for a device of an account.
    void addToken(const std::string& token, const std::string& device, const std::string& account = "account-test");

private:
    std::string serverName_;
    std::string address_ = "127.0.0.1";
    TestCertificateAuthority authority_;
    std::string directory_;
    pid_t pid_ = 0;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
    std::uint16_t port_ = 0;

    std::string readLine();
    void stop();
};

}  // namespace velto::testing
