// shell/quit_command_test.cpp
// The page's Quit (quit_app): an explicit quit through the exit policy, so
// the program ends with exit code 0 after the answer has left.
#include <gtest/gtest.h>

#include "shell/headless_dispatch_test_fixture.h"

namespace kavro::shell {
namespace {

class QuitCommandTest : public test::HeadlessDispatchTest {};

TEST_F(QuitCommandTest, QuitAnswersThenEndsTheProgramWithCodeZero) {
  Result<Json> answer = command("quit_app");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, Json(nullptr));
  app_->run_until_idle();
  EXPECT_TRUE(app_->exited());
  EXPECT_EQ(app_->exit_code(), 0);
}

}  // namespace
}  // namespace kavro::shell
