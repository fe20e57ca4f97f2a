// The engine's field trials as the engine's own parsers read them: the engine ignores a trial,
// a key or a value it cannot read without a word, and keeps its defaults.
#include <gtest/gtest.h>

#include "api/units/time_delta.h"
#include "rtc_base/experiments/alr_experiment.h"
#include "rtc_base/experiments/field_trial_parser.h"
#include "rtc_base/experiments/field_trial_units.h"
#include "system_wrappers/include/field_trial.h"

#include "VeltoTransport/Peer/PeerConnectionFactories.h"

namespace velto::transport {
namespace {

using webrtc::TimeDelta;

class EngineFieldTrialsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(webrtc::field_trial::FieldTrialsStringIsValid(engineFieldTrials));
        PeerConnectionFactories::prepareEngineLog();
    }
};

TEST_F(EngineFieldTrialsTest, AScreenStreamIsPacedWellAboveTheEstimateAndWaitsAFewMillisecondsAtMost) {
    auto screen = webrtc::AlrExperimentSettings::CreateFromFieldTrial(
        webrtc::AlrExperimentSettings::kScreenshareProbingBweExperimentName);
    ASSERT_TRUE(screen);
    EXPECT_GE(screen->pacing_factor, 2.0f);
    EXPECT_GE(screen->max_paced_queue_time, 1);
    EXPECT_LE(screen->max_paced_queue_time, 10);
    // Idle detection and the probing it starts stay as the engine has them for screens.
    EXPECT_EQ(screen->alr_bandwidth_usage_percent, 80);
    EXPECT_EQ(screen->alr_start_budget_level_percent, 40);
    EXPECT_EQ(screen->alr_stop_budget_level_percent, -60);
    EXPECT_EQ(screen->group_id, 3);
}

TEST_F(EngineFieldTrialsTest, OtherStreamsAndThePacerItselfGetTheSameBounds) {
    // Keys and defaults as the engine declares them.
    webrtc::FieldTrialParameter<double> factor("factor", 1.1);
    webrtc::FieldTrialParameter<TimeDelta> maxDelay("max_delay", TimeDelta::Seconds(2));
    webrtc::ParseFieldTrial({&factor, &maxDelay}, webrtc::field_trial::FindFullName("WebRTC-Video-Pacing"));
    EXPECT_GE(factor.Get(), 2.0);
    EXPECT_GE(maxDelay.Get(), TimeDelta::Millis(1));
    EXPECT_LE(maxDelay.Get(), TimeDelta::Millis(10));

    webrtc::FieldTrialOptional<TimeDelta> burst("burst");
    webrtc::ParseFieldTrial({&burst}, webrtc::field_trial::FindFullName("WebRTC-BurstyPacer"));
    ASSERT_TRUE(burst.GetOptional());
    EXPECT_GT(*burst.GetOptional(), TimeDelta::Zero());
    EXPECT_LE(*burst.GetOptional(), TimeDelta::Millis(20));
}

}  // namespace
}  // namespace velto::transport
