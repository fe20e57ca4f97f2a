#pragma once

namespace velto::host {

// Reads the two things the host needs of the desktop before it may listen: that it can record
// the screen and that it can post keyboard and pointer events. Main thread; each read is cheap
// and never prompts.
class PermissionsProbe {
public:
    virtual ~PermissionsProbe() = default;
    virtual bool screenRecording() = 0;
    virtual bool accessibility() = 0;
};

// Test double: answers what the test set. Main thread.
class FixedPermissionsProbe final : public PermissionsProbe {
public:
    FixedPermissionsProbe(bool screenRecording = false, bool accessibility = false)
        : screenRecording_(screenRecording), accessibility_(accessibility) {}
    bool screenRecording() override { return screenRecording_; }
    bool accessibility() override { return accessibility_; }
    void set(bool screenRecording, bool accessibility) {
        screenRecording_ = screenRecording;
        accessibility_ = accessibility;
    }

private:
    bool screenRecording_;
    bool accessibility_;
};

}  // namespace velto::host
