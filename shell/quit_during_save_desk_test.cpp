// shell/quit_during_save_desk_test.cpp
// A quit right after a Stop, while the recording is being saved: the real
// kavro-desk (--headless, over its control socket) with the real capture
// program on its file input. The program ends once the save has ended, and
// the next start lists the recording as saved and offers nothing to recover.
#include <gtest/gtest.h>
#include <signal.h>

#include "shell/live_session_test_support.h"

namespace kavro::shell::test {
namespace {

using namespace std::chrono_literals;

// How the program is asked to end right after the Stop.
struct QuitCase {
  const char* name;
  bool by_signal;
};

void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class QuitDuringSaveDeskTest : public ToneInputDeskTest,
                               public ::testing::WithParamInterface<QuitCase> {};

TEST_P(QuitDuringSaveDeskTest, TheRecordingIsSavedBeforeTheProgramEnds) {
  const QuitCase& c = GetParam();
  {
    LiveDesk desk(desk_binary(), dir_, file_input(), "first");
    ASSERT_TRUE(desk.connect());
    RawControlClient& client = desk.client();
    client.ok("live_translation_start", start_request("r1", {"mic", "system"}));
    ASSERT_TRUE(client.wait_state("recording", 30s));
    // A second of audio written, as a meeting leaves more.
    ASSERT_TRUE(poll_until(
        [&] {
          std::error_code ec;
          const auto size =
              fs::file_size(desk_recordings_dir(dir_.path()) / "r1" / "master.wav", ec);
          return !ec && size >= 44 + 48000 * 2 * 2;
        },
        30s));

    EXPECT_EQ(client.ok("live_translation_stop"), Json(nullptr));
    if (c.by_signal) {
      desk.child().signal(SIGTERM);
    } else {
      // The page's Quit, no longer refused once the recording has stopped.
      EXPECT_EQ(client.ok("quit_app"), Json(nullptr));
    }
    EXPECT_EQ(desk.child().wait_exit(), std::optional<int>(0)) << desk.child().err_text();
    const std::string log = desk.child().err_text() + desk_log_text(app_data_of(dir_));
    // The quit came while the save was under way, and waited for it.
    EXPECT_NE(log.find("Waiting for the recording being saved before exit: session=r1"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Recording persisted: session=r1"), std::string::npos) << log;
    EXPECT_EQ(log.find("was not saved before exit"), std::string::npos) << log;
    EXPECT_EQ(log.find("threads still running"), std::string::npos) << log;
  }

  LiveDesk desk(desk_binary(), dir_, file_input(), "second");
  ASSERT_TRUE(desk.connect());
  RawControlClient& client = desk.client();
  EXPECT_EQ(client.ok("live_translation_recoveries"), Json::array());
  const Json listed = client.ok("local_transcription_list");
  ASSERT_TRUE(listed.is_array()) << listed;
  Json saved;
  for (const Json& record : listed) {
    if (record.value("id", "") == "local:live:r1") saved = record;
  }
  ASSERT_TRUE(saved.is_object()) << listed;
  EXPECT_EQ(saved["status"], "recorded");
  EXPECT_TRUE(fs::exists(saved["sourcePath"].get<std::string>())) << saved;
}

INSTANTIATE_TEST_SUITE_P(Quits, QuitDuringSaveDeskTest,
                         ::testing::Values(QuitCase{"QuitApp", false}, QuitCase{"Sigterm", true}),
                         [](const ::testing::TestParamInfo<QuitCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kavro::shell::test
