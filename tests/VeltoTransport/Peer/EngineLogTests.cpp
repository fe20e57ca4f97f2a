// The engine's own log lines reach the project's log facade a level lower, and never stderr.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "rtc_base/logging.h"

#include "VeltoCore/Support/Log.h"
#include "VeltoTransport/Peer/PeerConnectionFactories.h"

namespace velto::transport {
namespace {

TEST(EngineLogTest, EngineLinesGoThroughTheFacadeOneLevelLowerAndNotToStderr) {
    PeerConnectionFactories::prepareEngineLog();
    std::mutex mutex;
    std::vector<LogRecord> lines;
    auto previous = Log::setSink([&](const LogRecord& line) {
        std::lock_guard guard(mutex);
        // Engine threads of other tests may still log; only the probe lines count.
        if (line.category == "engine" && line.message.find("engine probe") != std::string::npos) lines.push_back(line);
    });
    ::testing::internal::CaptureStderr();
    RTC_LOG(LS_ERROR) << "engine probe: error";
    RTC_LOG(LS_WARNING) << "engine probe: warning";
    RTC_LOG(LS_INFO) << "engine probe: info";
    std::string stderrText = ::testing::internal::GetCapturedStderr();
    Log::setSink(previous);

    EXPECT_EQ(stderrText.find("engine probe"), std::string::npos);
    std::lock_guard guard(mutex);
    struct Expected {
        std::string text;
        LogLevel level;
    };
    std::vector<Expected> expected{{"engine probe: error", LogLevel::notice}, {"engine probe: warning", LogLevel::info}};
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NE(lines[i].message.find(expected[i].text), std::string::npos) << lines[i].message;
        EXPECT_EQ(lines[i].level, expected[i].level) << lines[i].message;
        EXPECT_EQ(lines[i].subsystem, logsubsystem::transport);
        EXPECT_NE(lines[i].message.back(), '\n');
    }
}

}  // namespace
}  // namespace velto::transport
