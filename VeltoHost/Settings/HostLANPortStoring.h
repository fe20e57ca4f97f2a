#pragma once

#include <cstdint>
#include <optional>

namespace velto::host {

// The saved local-network port: the host tries it first at its next start.
class HostLANPortStoring {
public:
    virtual ~HostLANPortStoring() = default;
    // The saved port as stored; absent when there is none or it is not an integer. The host
    // service checks the range.
    virtual std::optional<std::int64_t> preferredPort() const = 0;
    virtual void setPreferredPort(std::uint16_t port) = 0;
};

// Test double kept in memory.
class InMemoryLANPortStore final : public HostLANPortStoring {
public:
    explicit InMemoryLANPortStore(std::optional<std::int64_t> port = std::nullopt) : port_(port) {}
    std::optional<std::int64_t> preferredPort() const override { return port_; }
    void setPreferredPort(std::uint16_t port) override { port_ = port; }

private:
    std::optional<std::int64_t> port_;
};

}  // namespace velto::host
