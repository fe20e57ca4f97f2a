#pragma once

#include "VeltoCore/Support/Log.h"

// The host's loggers that more than one file writes to: one instance per category.
namespace velto::host {

inline const Log& captureLog() {
    static const Log log(logsubsystem::host, "capture");
    return log;
}

inline const Log& inputLog() {
    static const Log log(logsubsystem::host, "input");
    return log;
}

inline const Log& curtainLog() {
    static const Log log(logsubsystem::host, "curtain");
    return log;
}

inline const Log powerLog(logsubsystem::host, "power");
inline const Log updatesLog(logsubsystem::host, "updates");
inline const Log qualificationLog(logsubsystem::host, "qualification");

}  // namespace velto::host
