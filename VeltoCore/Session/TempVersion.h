#pragma once
#include <cstdint>
namespace velto { inline bool isSupportedProtocolVersion(std::int64_t v) { return v == 2; } }
