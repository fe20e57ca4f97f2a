#pragma once

#include <exception>
#include <string>

namespace velto {

// The text of a caught failure for a log line.
inline std::string describeFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace velto
