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

// The level follows what a line means here: the engine's routine "errors" are not errors of the
// host, and its own "ERROR:" mark never reaches the journal beside the host's level.
TEST(EngineLogTest, LinesAreLevelledByMeaningAndLoseTheEnginesOwnMark) {
    struct Case {
        std::string message;
        rtc::LoggingSeverity severity;
        LogLevel level;
        std::string text;
    };
    const std::vector<Case> cases{
        {"(encoder_bitrate_adjuster.cc:44): ERROR: Initial encoder max bitrate = -1\n", rtc::LS_ERROR,
         LogLevel::debug, "(encoder_bitrate_adjuster.cc:44): Initial encoder max bitrate = -1"},
        {"ERROR: Initial encoder max bitrate = -1", rtc::LS_ERROR, LogLevel::debug,
         "Initial encoder max bitrate = -1"},
        // A peer that closed its TCP candidate pair: the journal's info level, not a notice
        // several times a second.
        {"(tcp_port.cc:388): Port[0x55d2:0:1:0:local:Net[lo:127.0.0.x/8:Loopback:id=1]]: TCP send of 80 bytes "
         "failed with error 32",
         rtc::LS_ERROR, LogLevel::info,
         "(tcp_port.cc:388): Port[0x55d2:0:1:0:local:Net[lo:127.0.0.x/8:Loopback:id=1]]: TCP send of 80 bytes "
         "failed with error 32"},
        {"(port.cc:10): ERROR: Priority set already contains matching packet!", rtc::LS_ERROR, LogLevel::notice,
         "(port.cc:10): Priority set already contains matching packet!"},
        {"(sdp.cc:1): Failed to set remote answer", rtc::LS_ERROR, LogLevel::notice,
         "(sdp.cc:1): Failed to set remote answer"},
        {"(x.cc:2): WARNING: string was truncated", rtc::LS_WARNING, LogLevel::info, "(x.cc:2): string was truncated"},
        {"(x.cc:3): an ERROR: inside the text stays", rtc::LS_WARNING, LogLevel::info,
         "(x.cc:3): an ERROR: inside the text stays"},
        {"plain info", rtc::LS_INFO, LogLevel::debug, "plain info"},
        {"", rtc::LS_ERROR, LogLevel::notice, ""},
    };
    for (const auto& c : cases) {
        auto line = engineLogLine(c.message, c.severity);
        EXPECT_EQ(line.level, c.level) << c.message;
        EXPECT_EQ(line.text, c.text) << c.message;
    }
}

}  // namespace
}  // namespace velto::transport
