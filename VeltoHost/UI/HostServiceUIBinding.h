#pragma once
// The service side of `HostUIModel` over the running `HostService`: its observable state, its
// diagnostics lines and its actions, each action started as a task on the main executor. The
// app model's binding adds the permissions, settings, login item, updater and cloud link.

#include <map>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "VeltoHost/Service/HostService.h"
#include "VeltoHost/Service/LocalNetworkAddresses.h"
#include "VeltoHost/UI/HostUIModel.h"

namespace velto::host {

class HostServiceUIBinding : public HostUIModel {
  public:
    HostServiceUIBinding(std::shared_ptr<HostService> service, boost::asio::any_io_executor mainExecutor);
    ~HostServiceUIBinding() override;

    bool updatesInstalling() const override;
    bool isListening() const override;
    std::string serviceName() const override;
    std::optional<std::string> advertisedName() const override;
    std::optional<std::uint16_t> port() const override;
    std::vector<std::string> localAddresses() const override;
    std::vector<std::string> videoPathLines() const override;
    std::vector<std::string> readinessLines() const override;
    HostQualityMode qualityMode() const override;
    void setQualityMode(HostQualityMode mode) override;
    bool clipboardReceiveEnabled() const override;
    void setClipboardReceiveEnabled(bool enabled) override;
    std::vector<std::function<void()>> sessions() const override;
    std::vector<PairedDevice> pairedDevices() const override;
    std::optional<std::string> pairingError() const override;
    std::optional<std::string> pairedDevicesUnreadable() const override;
    std::optional<std::string> pairingsUnsaveable() const override;
    bool removingPairing() const override;
    void reloadPairedDevices() override;
    void sendClipboardToSessions() override;
    void shareFolderWithSessions() override;
    void revealReceivedFiles() override;
    void restoreSharedFolders() override;
    void removePairing(const DeviceID& deviceID) override;
    void clearSupportDiagnostics() override;

    int addObserver(std::function<void()> observer) override;
    void removeObserver(int token) override;

  protected:
    // Tells every observer; bindings call it when a value of their own changed.
    void notify();
    const std::shared_ptr<HostService>& service() const { return service_; }
    const boost::asio::any_io_executor& mainExecutor() const { return mainExecutor_; }

  private:
    std::shared_ptr<HostService> service_;
    boost::asio::any_io_executor mainExecutor_;
    int serviceObserver_ = -1;
    int videoPathObserver_ = -1;
    int readinessObserver_ = -1;
    // The menu and the setup window are redrawn when this computer's addresses change.
    std::unique_ptr<LocalAddressWatcher> addresses_;
    std::map<int, std::function<void()>> observers_;
    int nextObserver_ = 0;
};

}  // namespace velto::host
