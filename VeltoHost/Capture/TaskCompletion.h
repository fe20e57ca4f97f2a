#pragma once

#include "VeltoCore/Support/TaskCompletion.h"

namespace velto::host {
using velto::TaskCompletion;
}  // namespace velto::host
