// framework/bridge_script_test.cpp
#include "framework/bridge_script.h"

#include <gtest/gtest.h>

namespace kavro::framework {
namespace {

TEST(EventDeliveryScript, QuotesTheEventAndEscapesEveryNonAsciiCharacter) {
  EXPECT_EQ(event_delivery_script("kavro://test-event", Json{{"n", 1}}),
            R"(window.__KAVRO__&&window.__KAVRO__._emit("kavro://test-event",{"n":1});)");
  // Quotes, a line separator and a closing script tag cannot break out.
  EXPECT_EQ(event_delivery_script("a\");alert(1);//", Json("\xE2\x80\xA8</script>")),
            R"(window.__KAVRO__&&window.__KAVRO__._emit("a\");alert(1);//","\u2028</script>");)");
}

TEST(EventDeliveryScript, ReplacesInvalidUtf8InsteadOfThrowing) {
  EXPECT_EQ(event_delivery_script("e", Json("\xFF")),
            R"(window.__KAVRO__&&window.__KAVRO__._emit("e","\ufffd");)");
}

}  // namespace
}  // namespace kavro::framework
