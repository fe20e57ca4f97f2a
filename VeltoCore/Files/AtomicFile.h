#pragma once

#include <filesystem>
#include <string_view>

#include <sys/types.h>

namespace velto {

// Replaces `path` with `bytes` so that a reader sees the old file or the whole new one, never
// a part: a temporary file beside it, flushed, renamed over it, and the folder flushed. Throws
// std::system_error; a failed write leaves no temporary file behind.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace velto
