#pragma once

#include <functional>
#include <memory>
#include <QPointer>

#include "VeltoCore/Pairing/AuthorizationTier.h"
#include "VeltoHost/Pairing/PairingWindowController.h"

class QWidget;

namespace velto::host {

class PairingPrompt;
class PairingWindowWidget;

// The pairing approval window: a small non-modal window that floats above the others, shows
// the six-digit code, lets the user pick a tier and answer Allow or Deny. Main thread. Closing
// it with the title bar's close button is the user's Deny; `close()` is the program's and is
// never a Deny.
class QtPairingWindow final : public PairingWindowSurface {
public:
    QtPairingWindow(std::shared_ptr<PairingPrompt> prompt, std::function<void()> userClosed);
    ~QtPairingWindow() override;
    QtPairingWindow(const QtPairingWindow&) = delete;
    QtPairingWindow& operator=(const QtPairingWindow&) = delete;

    // The controller's opener: builds the window and shows it.
    static std::shared_ptr<PairingWindowSurface> open(const std::shared_ptr<PairingPrompt>& prompt,
                                                      std::function<void()> userClosed);

    void close() override;
    QWidget* window() const;

    // The description under each tier option.
    static const char* tierDescription(AuthorizationTier tier);

private:
    QPointer<PairingWindowWidget> window_;
};

}  // namespace velto::host
