// card/file_list_test.cpp
#include "card/file_list.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kavro::card {
namespace {

using Kind = FileListPage::Kind;

// Little-endian, matching the reader's u32le.
void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Writes the double's bit pattern low byte first, matching f64le.
void put_f64(Bytes& b, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// With a ten-byte name, this makes a 27-byte short record or a 37-byte long one. The scene is
// fixed at 2 and the timestamps are fixed as well. The frame size is written low byte first.
Bytes record(uint32_t sn, std::string name, uint32_t size, bool long_form, uint16_t frame = 60) {
  Bytes b;
  put_u32(b, sn);
  b.insert(b.end(), name.begin(), name.end());
  put_u32(b, size);
  b.push_back(2);
  put_f64(b, 1700000000.5);
  if (long_form) {
    put_f64(b, 1700000100.25);
    b.push_back(static_cast<uint8_t>(frame));
    b.push_back(static_cast<uint8_t>(frame >> 8));
  }
  return b;
}

// Joins records into one buffer, as the card sends them back to back.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FileListText, Pages) {
  // One entry of eight fields. "##" leaves the end timestamp absent, the crc is "ab", and the
  // frame size is 60.
  FileListPage one = parse_file_list(to_bytes("*DEV#list#5#0000000005#8000#1#1.5##ab#60#"));
  ASSERT_EQ(one.kind, Kind::kComplete);
  ASSERT_EQ(one.files.size(), 1u);
  EXPECT_EQ(one.files[0], (CardFile{5, "0000000005", 8000, 1, 1.5, std::nullopt, "ab", 60}));
  EXPECT_FALSE(one.more_pages);

  FileListPage more =
      parse_file_list(to_bytes("*DEV#list#*DEV#flist#5#a#1#x#y#+2.5##-#6#b#2###nan#0#x#1#"));
  ASSERT_EQ(more.kind, Kind::kComplete);
  EXPECT_TRUE(more.more_pages);
  ASSERT_EQ(more.files.size(), 2u);
  EXPECT_EQ(more.files[0], (CardFile{5, "a", 1, 0, std::nullopt, 2.5, std::nullopt, 80}));
  // 0 or less, or "x", use the default frame size.
  EXPECT_EQ(more.files[1], (CardFile{6, "b", 2, 0, std::nullopt, std::nullopt, "0", 80}));

  // Frame "0" becomes the default 80.
  EXPECT_EQ(parse_file_list(to_bytes("*DEV#list#1#a#2#0#0#0#c#0#")).files.at(0).frame_bytes, 80);
}

TEST(FileListText, WaitsOrRefuses) {
  // Only the prefix: no bytes remain, so the page waits.
  EXPECT_EQ(parse_file_list(to_bytes("*DEV#list#")).kind, Kind::kNeedMore);
  // Five pieces after the trailing empty one is dropped: too few for an entry, so the page waits.
  EXPECT_EQ(parse_file_list(to_bytes("*DEV#list#1#a#2#0#0#")).kind, Kind::kNeedMore);
  // Seven pieces: more than six, but neither a whole entry nor an entry plus a flag, so the page
  // is refused.
  const Bytes seven = to_bytes("*DEV#list#1#a#2#0#0#0#c#");
  FileListPage page = parse_file_list(seven);
  ASSERT_EQ(page.kind, Kind::kUnreadable);
  EXPECT_EQ(page.error, unreadable_list_message(seven));
  // An sn that is not a number refuses the whole page.
  EXPECT_EQ(parse_file_list(to_bytes("*DEV#list#x#a#2#0#0#0#c#80#")).kind, Kind::kUnreadable);
  // A size of "-" does not parse, which also refuses the page.
  EXPECT_EQ(parse_file_list(to_bytes("*DEV#list#1#a#-#0#0#0#c#80#")).kind, Kind::kUnreadable);
}

// One entry whose name cannot become a file name is left out with a log line;
// the others, a name in UTF-8 among them, stay listed.
TEST(FileListText, SkipsOneBadNameAndKeepsTheRest) {
  const std::string utf8 = "会议录音";
  struct Case {
    std::string label;
    std::string bad_name;
    // The expected log line for the skipped entry. The control-character cases show the name
    // JSON-escaped.
    std::string skipped;  // empty: the entry is kept
  } cases[] = {
      {"UTF-8", utf8, ""},
      {"control character", std::string("a\x01") + "b",
       "card file 7 skipped: invalid file name \"a\\u0001b\""},
      {"line feed", "a\nb", "card file 7 skipped: invalid file name \"a\\nb\""},
      {"300 bytes", std::string(300, 'n'), "card file 7 skipped: name of 300 bytes is too long"},
      {"5,000 bytes", std::string(5000, 'n'),
       "card file 7 skipped: name of 5000 bytes is too long"},
      {"201 bytes", std::string(201, 'n'), "card file 7 skipped: name of 201 bytes is too long"},
  };
  for (const Case& c : cases) {
    // Three entries with sns 5, 7 and 9. Only entry 7 carries the case's name.
    const std::string text = "*DEV#list#5#0000000005#8000#1#1.5##ab#60#7#" + c.bad_name +
                             "#90#0#0#0##80#9#0000000009#10#0#0#0##80#";
    FileListPage page = parse_file_list(to_bytes(text));
    ASSERT_EQ(page.kind, Kind::kComplete) << c.label << page.error;
    std::vector<int64_t> sns;
    for (const CardFile& f : page.files) sns.push_back(f.sn);
    if (c.skipped.empty()) {
      // A UTF-8 name leaves the printable path. Binary reading then fails on the '#' among the
      // name bytes, and the page is read as text after all.
      EXPECT_EQ(sns, (std::vector<int64_t>{5, 7, 9})) << c.label;
      EXPECT_EQ(page.files[1].name, c.bad_name) << c.label;
      EXPECT_TRUE(page.skipped.empty()) << c.label;
    } else {
      EXPECT_EQ(sns, (std::vector<int64_t>{5, 9})) << c.label;
      EXPECT_EQ(page.skipped, std::vector<std::string>{c.skipped}) << c.label;
    }
  }
  // A page cut inside a UTF-8 name waits for the rest.
  EXPECT_EQ(parse_file_list(to_bytes("*DEV#list#7#" + utf8.substr(0, 4))).kind, Kind::kNeedMore);
}

// "2 x 27" is 54 bytes, read as all-short. "37 + 37" is 74 bytes. "27 + 5 spare" is 32 bytes: one
// short record, with the five extra bytes ignored.
TEST(FileListBinary, RecordSizes) {
  struct Case {
    std::string label;
    Bytes bytes;
    size_t files;
  } cases[] = {
      {"27", record(1, "0000000001", 100, false), 1},
      {"2 x 27", cat({record(1, "0000000001", 100, false), record(2, "0000000002", 200, false)}),
       2},
      {"37", record(3, "0000000003", 300, true), 1},
      {"37 + 37", cat({record(3, "0000000003", 300, true), record(4, "0000000004", 9, true)}), 2},
      {"27 + 5 spare", cat({record(1, "0000000001", 100, false), Bytes(5, 0xff)}), 1},
  };
  for (const Case& c : cases) {
    FileListPage page = parse_file_list(c.bytes);
    ASSERT_EQ(page.kind, Kind::kComplete) << c.label << page.error;
    EXPECT_EQ(page.files.size(), c.files) << c.label;
  }
  FileListPage short_one = parse_file_list(record(1, "0000000001", 100, false));
  // A short record carries no end timestamp and no crc, and gets frame size 80.
  EXPECT_EQ(short_one.files[0],
            (CardFile{1, "0000000001", 100, 2, 1700000000.5, std::nullopt, std::nullopt, 80}));
  FileListPage pair = parse_file_list(
      cat({record(1, "0000000001", 100, false), record(2, "0000000002", 200, false)}));
  EXPECT_EQ(pair.files[1].sn, 2);
  EXPECT_EQ(pair.files[1].size, 200);
  FileListPage long_one = parse_file_list(record(3, "0000000003", 300, true));
  EXPECT_EQ(long_one.files[0],
            (CardFile{3, "0000000003", 300, 2, 1700000000.5, 1700000100.25, std::nullopt, 60}));
  // A frame size of 0 in a long record becomes 80.
  EXPECT_EQ(parse_file_list(record(3, "0000000003", 300, true, 0)).files[0].frame_bytes, 80);
}

TEST(FileListBinary, Unreadable) {
  // Twenty bytes of 0x01 are not printable and are too short for a record. They do not start like
  // text, so the binary error stands, with all 20 bytes in hex.
  Bytes twenty(20, 0x01);
  FileListPage page = parse_file_list(twenty);
  ASSERT_EQ(page.kind, Kind::kUnreadable);
  EXPECT_EQ(page.error,
            "无法识别的文件列表格式（20 字节，hex 前缀 "
            "0101010101010101010101010101010101010101）；需厂商文件列表编解码");
  // One non-digit among the ten name bytes makes the record unreadable.
  EXPECT_EQ(parse_file_list(record(1, "00000000x1", 1, false)).kind, Kind::kUnreadable);
  std::string hex;
  for (int i = 0; i < 24; ++i) hex += "ab";
  // Only 24 of the 40 bytes appear in the hex prefix.
  EXPECT_EQ(unreadable_list_message(Bytes(40, 0xab)),
            "无法识别的文件列表格式（40 字节，hex 前缀 " + hex + "）；需厂商文件列表编解码");
}

TEST(PacketHeader, Kinds) {
  // Builds the number and a little-endian length, then pads with letters up to `total` bytes.
  auto packet = [](uint32_t number, uint16_t length, size_t total) {
    Bytes b;
    put_u32(b, number);
    b.push_back(static_cast<uint8_t>(length));
    b.push_back(static_cast<uint8_t>(length >> 8));
    while (b.size() < total) b.push_back(static_cast<uint8_t>('a' + b.size()));
    return b;
  };
  struct Case {
    std::string label;
    Bytes packet;
    size_t dropped;
  } cases[] = {
      {"6-byte header", packet(5, 4, 10), 6},   {"length off by one", packet(5, 5, 10), 0},
      {"4-byte header", packet(0, 6, 10), 4},   {"number too big", packet(1000000, 4, 10), 0},
      {"number max", packet(999999, 4, 10), 6}, {"short", packet(1, 0, 6), 0},
  };
  for (const Case& c : cases) {
    Bytes payload = packet_payload(c.packet);
    EXPECT_EQ(payload, Bytes(c.packet.begin() + c.dropped, c.packet.end())) << c.label;
  }
}

TEST(CardFileName, Checks) {
  // Each name is refused with the same message, and card_file_path refuses it too.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "a#b",
                                                         std::string("a\0b", 3), "a\nb", "a\x7f"}) {
    EXPECT_EQ(check_card_file_name(bad).message(), "invalid file name: " + bad);
    EXPECT_FALSE(card_file_path("/tmp/x", bad, 1, "wav").ok());
  }
  EXPECT_TRUE(check_card_file_name("0000000001").ok());
  // Exactly 200 bytes is the longest name accepted.
  EXPECT_TRUE(check_card_file_name(std::string(kMaxCardFileNameBytes, 'n')).ok());
  EXPECT_EQ(check_card_file_name(std::string(5000, 'n')).message(),
            "file name too long (5000 bytes, at most 200)");
  EXPECT_FALSE(card_file_path("/tmp/x", std::string(300, 'n'), 1, "wav").ok());
  // ".." inside a longer name and UTF-8 bytes are both accepted.
  EXPECT_TRUE(check_card_file_name("会议..录音").ok());
  EXPECT_EQ(card_file_path("/tmp/x", "0001", 7, "opus").value(), "/tmp/x/0001-7.opus");
}

}  // namespace
}  // namespace kavro::card
