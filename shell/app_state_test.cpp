// shell/app_state_test.cpp
#include "shell/app_state.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace kavro::shell {
namespace {

TEST(AppStates, StartIdle) {
  kavro::testing::FakeClock clock;
  AppStates states(clock);
  EXPECT_EQ(states.app_state().tray_ui(), TrayUiState{});
  EXPECT_FALSE(states.app_state().model_download_running());
  EXPECT_FALSE(states.app_state().webdav_sync_running());
  const DetectorConfig detector = states.meeting_detector().config();
  EXPECT_FALSE(detector.enabled);
  EXPECT_TRUE(detector.apps.empty());
  EXPECT_EQ(detector.start_debounce_secs, 15u);
  EXPECT_EQ(detector.end_grace_secs, 90u);
  EXPECT_FALSE(states.live_translation().has_active_session());
  EXPECT_EQ(states.recording_card(), nullptr);
  EXPECT_EQ(states.feishu().status_snapshot().to_json(),
            OrderedJson::parse(R"({"state":"disabled","error":null,"reason":null,)"
                               R"("updatedAt":"1970-01-01T00:00:00.000Z"})"));
}

TEST(AppStates, BusyFlagsRefuseASecondTaker) {
  kavro::testing::FakeClock clock;
  AppStates states(clock);
  AppState& s = states.app_state();
  ASSERT_TRUE(s.try_begin_model_download());
  EXPECT_FALSE(s.try_begin_model_download());
  EXPECT_TRUE(s.try_begin_webdav_sync());  // the flags are independent
  s.end_model_download();
  EXPECT_TRUE(s.try_begin_model_download());
}

TEST(AppStates, CardManagerRegistersOnce) {
  kavro::testing::FakeClock clock;
  AppStates states(clock);
  auto first = std::make_shared<card::RecordingCardManager>();
  EXPECT_TRUE(states.register_recording_card(first));
  EXPECT_FALSE(states.register_recording_card(std::make_shared<card::RecordingCardManager>()));
  EXPECT_EQ(states.recording_card(), first);
}

}  // namespace
}  // namespace kavro::shell
