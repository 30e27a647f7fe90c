// feishu/frame_codec_test.cpp
// The frame codec byte for byte, its error texts, protoc as an outside reader,
// and the bounded fragment cache on a fake clock.
#include "feishu/frame_codec.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "testing/fake_clock.h"
#include "testing/require_tools.h"

namespace kavro::feishu {
namespace {

using namespace std::literals;

// Tests the frame codec against exact bytes and each decode error text, and uses `protoc
// --decode_raw`, required for that test, as an independent reader of an encoded ack. The expected
// ping bytes are fields 1 to 4 (service 7) followed by one field-5 header of twelve bytes: key
// "type", value "ping". The fragment cache tests share a fixture whose FakeClock is advanced by
// hand, so timestamps, sweep ages and eviction order are exact.
TEST(FrameCodec, PingIsByteExact) {
  const std::string expected = "\x08\x00\x10\x00\x18\x07\x20\x00\x2A\x0C\x0A\x04type\x12\x04ping"s;
  EXPECT_EQ(encode_frame(ping_frame(7)), expected);
}

// Covers log_id at its maximum, a negative service, an empty header pair and a multibyte UTF-8
// value; because ack_frame sets a payload, the decoded frame must equal the ack field for field.
TEST(FrameCodec, RoundTripsAckWithNegativeService) {
  PbbFrame received;
  received.seq_id = 300;
  received.log_id = UINT64_MAX;
  received.service = -2;
  received.method = 1;
  received.headers = {{"type", "event"}, {"", ""}, {"message_id", "m\xE4\xB8\xAD"}};
  received.payload = "{}";
  PbbFrame ack = ack_frame(received);
  std::string bytes = encode_frame(ack);
  Result<PbbFrame> back = decode_frame(bytes);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, ack);
  EXPECT_EQ(back->headers.back(), std::make_pair("biz_rt"s, "0"s));
  EXPECT_EQ(back->payload, R"({"code":200})");
  // A negative int32 takes ten bytes when sign-extended.
  EXPECT_NE(bytes.find("\x18\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"s), std::string::npos);
}

// With no bytes the read loop never runs, so every field keeps its default.
TEST(FrameCodec, EmptyInputIsTheEmptyFrame) {
  Result<PbbFrame> frame = decode_frame("");
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(*frame, PbbFrame{});
}

TEST(FrameCodec, MalformedInputs) {
  struct Case {
    const char *name;
    std::string bytes;
    const char *error;
  };
  // Tags decode as field and wire type: 0x42 is field 8, length-delimited; 0x4B is field 9 with
  // wire type 3; 0x4F is field 9 with wire type 7. In the last case the header's only byte 0x1B is
  // field 3 with wire type 3, which decode_header passes to skip_field. The huge length decodes to
  // 2^64-1 and read_bytes rejects it without overflow.
  const Case cases[] = {
      {"payload longer than the rest",
       "\x42\x05"
       "abc"s,
       "truncated protobuf field"},
      {"header longer than the rest", "\x2A\x03\x0A"s, "truncated protobuf field"},
      {"group wire type", "\x4B\x00"s, "unsupported protobuf wire type 3"},
      {"wire type 7", "\x4F"s, "unsupported protobuf wire type 7"},
      {"ten continuation bytes", "\x08" + std::string(10, '\x80') + "\x01"s,
       "protobuf varint too long"},
      {"nine continuation bytes at the end", "\x08" + std::string(9, '\x80'),
       "truncated protobuf varint"},
      {"tag cut short", "\x80"s, "truncated protobuf varint"},
      {"fixed64 cut short", "\x49\x01\x02"s, "truncated protobuf field"},
      {"fixed32 cut short", "\x4D\x01"s, "truncated protobuf field"},
      {"huge length", "\x42\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"s, "truncated protobuf field"},
      {"bad field inside a header", "\x2A\x01\x1B"s, "unsupported protobuf wire type 3"},
  };
  // Each case must fail and carry its exact error text.
  for (const Case &c : cases) {
    Result<PbbFrame> frame = decode_frame(c.bytes);
    ASSERT_FALSE(frame.ok()) << c.name;
    EXPECT_EQ(frame.status().message(), c.error) << c.name;
  }
}

TEST(FrameCodec, LenientReading) {
  // Fields 1-4 read as varints whatever their wire type; unknown fields are
  // skipped; a later payload and a later header key replace earlier ones; the
  // tenth varint byte gives bit 63.
  std::string bytes =
      "\x09\x05"s  // field 1, wire type 1
      "\x10" +
      std::string(9, '\xFF') + "\x01"s +  // log_id = 2^64-1
      "\x18\x80\x80\x80\x80\x10"s         // service: low 32 bits
      "\x35\x01\x02\x03\x04"s             // field 6, fixed32
      "\x42\x01"
      "a"s
      "\x42\x01"
      "b"s                                            // payload twice
      "\x2A\x0B\x0A\x01k\x0A\x01K\x12\x01v\x18\x01"s  // key twice, unknown
      "\x2A\x00"s                                     // empty header
      "\x2A\x04\x0A\x02\xFF\x41"s;                    // bad UTF-8
  Result<PbbFrame> frame = decode_frame(bytes);
  ASSERT_TRUE(frame.ok()) << frame.status().message();
  // 0x09 gives wire type 1, yet the field is read as the varint 5.
  EXPECT_EQ(frame->seq_id, 5u);
  EXPECT_EQ(frame->log_id, UINT64_MAX);
  // The bytes 80 80 80 80 10 decode to 2^32, whose low 32 bits are zero.
  EXPECT_EQ(frame->service, 0);
  EXPECT_EQ(frame->payload, "b");
  ASSERT_EQ(frame->headers.size(), 3u);
  // The second key "K" replaced "k", and field 3 inside the header was skipped.
  EXPECT_EQ(frame->headers[0], std::make_pair("K"s, "v"s));
  EXPECT_EQ(frame->headers[1], std::make_pair(""s, ""s));
  // 0xFF can never start a sequence, so only it is replaced and 0x41 survives.
  EXPECT_EQ(frame->headers[2].first,
            "\xEF\xBF\xBD"
            "A");
}

TEST(FrameCodec, HeaderLookup) {
  PbbFrame frame;
  frame.headers = {{"TYPE", "Event"}, {"type", "event"}};
  EXPECT_EQ(frame.header("type"), "Event");  // first match, ASCII case ignored
  EXPECT_NE(frame.header("type"), "event");
  // An absent key gives nullopt, not an empty view.
  EXPECT_EQ(frame.header("sum"), std::nullopt);
}

TEST(FrameCodec, HeaderNumbers) {
  struct Case {
    const char *text;
    std::optional<uint64_t> value;
  };
  // UINT64_MAX is the largest accepted value and one more overflows; a sign, leading space,
  // trailing letter or second plus all reject.
  const Case cases[] = {{"0", 0},
                        {"+12", 12},
                        {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", std::nullopt},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {"-1", std::nullopt},
                        {" 1", std::nullopt},
                        {"1a", std::nullopt},
                        {"++1", std::nullopt}};
  for (const Case &c : cases) EXPECT_EQ(parse_header_number(c.text), c.value) << c.text;
}

TEST(FrameCodec, Utf8Lossy) {
  // C0 80 gives two replacements because C0 is never a valid lead byte and 80 is then a lone
  // continuation byte.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "abc"},
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"\xE4\xB8", "\xEF\xBF\xBD"},                              // cut short: one replacement
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"a\x80z", "a\xEF\xBF\xBDz"},
  };
  for (const auto &[in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
}

TEST(FrameCodec, ProtocReadsAnAck) {
  KAVRO_REQUIRE_PROGRAMS("protoc");
  PbbFrame received;
  received.seq_id = 9;
  received.log_id = 77;
  received.service = 42;
  received.method = 1;
  received.headers = {{"message_id", "om_1"}};
  ProcessOptions options;
  options.argv = {"protoc", "--decode_raw"};
  // The ack's encoding is fed to protoc on stdin, with a 20-second timeout.
  options.stdin_bytes = encode_frame(ack_frame(received));
  options.timeout = std::chrono::seconds(20);
  Result<ProcessOutput> out = run_process(options);
  ASSERT_TRUE(out.ok()) << out.status().message();
  ASSERT_TRUE(out->status.success()) << out->stderr_text;
  // protoc prints scalar fields by number and each header as a nested field-5 message, with biz_rt
  // appended after the received header and the payload as field 8.
  EXPECT_EQ(out->stdout_text,
            "1: 9\n2: 77\n3: 42\n4: 1\n"
            "5 {\n  1: \"message_id\"\n  2: \"om_1\"\n}\n"
            "5 {\n  1: \"biz_rt\"\n  2: \"0\"\n}\n"
            "8: \"{\\\"code\\\":200}\"\n");
}

// cache_ is declared after clock_, so the clock is constructed first and the reference the cache
// keeps is valid.
class FragmentCacheTest : public ::testing::Test {
 protected:
  testing::FakeClock clock_;
  FragmentCache cache_{clock_};
};

// Fragments arriving out of order still join in seq order; completion empties the cache and
// returns the byte total to zero.
TEST_F(FragmentCacheTest, ReassemblesOutOfOrder) {
  EXPECT_EQ(cache_.push("m", 2, 1, "world"), std::nullopt);
  EXPECT_EQ(cache_.push("m", 2, 0, "hello "), "hello world");
  EXPECT_EQ(cache_.size(), 0u);
  EXPECT_EQ(cache_.bytes(), 0u);
}

// An empty id is an ordinary key, and sum 0 counts as one slot, so one push completes it.
TEST_F(FragmentCacheTest, SingleAndZeroSumCompleteAtOnce) {
  EXPECT_EQ(cache_.push("", 1, 0, "a"), "a");
  EXPECT_EQ(cache_.push("x", 0, 0, "b"), "b");
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(FragmentCacheTest, RepeatReplacesAndOutOfRangeIsIgnored) {
  EXPECT_EQ(cache_.push("m", 3, 0, "old"), std::nullopt);
  EXPECT_EQ(cache_.push("m", 3, 0, "A"), std::nullopt);
  EXPECT_EQ(cache_.push("m", 9, 3, "zzz"),
            std::nullopt);  // out of range; sum of later ones ignored
  EXPECT_EQ(cache_.push("m", 3, 1, "B"), std::nullopt);
  // "old" was replaced by "A" and "zzz" was stored nowhere, so only "A" and "B" count.
  EXPECT_EQ(cache_.bytes(), 2u);
  // The sum of 1 is ignored because the assembly already has three slots; "C" fills the last one.
  EXPECT_EQ(cache_.push("m", 1, 2, "C"), "ABC");
  // Out of range as the first fragment still creates the assembly.
  EXPECT_EQ(cache_.push("n", 2, 5, "x"), std::nullopt);
  EXPECT_TRUE(cache_.contains("n"));
}

TEST_F(FragmentCacheTest, SweepsAtThreeHundredSeconds) {
  // "old" is touched at 0 s and "new" at 1 s; the sweep at 300 s sees idle times of 300 s and 299
  // s.
  EXPECT_EQ(cache_.push("old", 2, 0, "a"), std::nullopt);
  clock_.advance(1s);
  EXPECT_EQ(cache_.push("new", 2, 0, "b"), std::nullopt);
  clock_.advance(299s);
  cache_.sweep(300s);
  EXPECT_FALSE(cache_.contains("old"));
  EXPECT_TRUE(cache_.contains("new"));  // 299 s idle
  EXPECT_EQ(cache_.bytes(), 1u);
  clock_.advance(1s);
  cache_.sweep(300s);
  EXPECT_EQ(cache_.size(), 0u);
  EXPECT_EQ(cache_.bytes(), 0u);
}

TEST_F(FragmentCacheTest, Bounds) {
  // A huge announced count is dropped without allocating slots.
  EXPECT_EQ(cache_.push("big", UINT64_MAX, 0, "x"), std::nullopt);
  EXPECT_EQ(cache_.push("big", 1025, 0, "x"), std::nullopt);
  EXPECT_EQ(cache_.size(), 0u);
  EXPECT_EQ(cache_.push("ok", 1024, 0, "x"), std::nullopt);
  EXPECT_EQ(cache_.size(), 1u);

  // At most 64 assemblies: the least recently touched goes.
  for (int i = 0; i < 70; ++i) {
    clock_.advance(1ms);
    EXPECT_EQ(cache_.push("m" + std::to_string(i), 2, 0, "y"), std::nullopt);
  }
  // "ok" plus m0 to m69 make 71 new ids, so the seven oldest ("ok" and m0 to m5) were evicted,
  // leaving m6 to m69.
  EXPECT_EQ(cache_.size(), FragmentCache::kMaxAssemblies);
  EXPECT_FALSE(cache_.contains("ok"));
  EXPECT_FALSE(cache_.contains("m5"));
  EXPECT_TRUE(cache_.contains("m6"));

  // At most 16 MiB of fragments.
  const std::string chunk(6u << 20, 'z');
  EXPECT_EQ(cache_.push("a", 2, 0, chunk), std::nullopt);
  clock_.advance(1ms);
  EXPECT_EQ(cache_.push("b", 2, 0, chunk), std::nullopt);
  clock_.advance(1ms);
  EXPECT_EQ(cache_.push("c", 2, 0, chunk), std::nullopt);
  // A third 6 MiB chunk exceeds 16 MiB, and eviction goes by age, not size: every older one-byte
  // assembly goes before "a" does.
  EXPECT_FALSE(cache_.contains("a"));
  EXPECT_TRUE(cache_.contains("b"));
  EXPECT_LE(cache_.bytes(), FragmentCache::kMaxBytes);
  // One message alone beyond the limit is given up.
  EXPECT_EQ(cache_.push("huge", 2, 0, std::string(FragmentCache::kMaxBytes + 1, 'q')),
            std::nullopt);
  // Even after the other assemblies are evicted, a payload over kMaxBytes cannot fit, so push
  // erases the new assembly as well.
  EXPECT_FALSE(cache_.contains("huge"));
  EXPECT_LE(cache_.bytes(), FragmentCache::kMaxBytes);
}

}  // namespace
}  // namespace kavro::feishu
