// card/file_list.cpp
#include "card/file_list.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json.h"
#include "base/path_text.h"

namespace kavro::card {
namespace {

// A short binary record is 27 bytes: sn (4), ten-digit name (10), size (4), scene (1) and start
// timestamp as an f64 (8).
constexpr size_t kShortRecord = 27;
// A long record adds an f64 end timestamp (8) and a u16 frame size (2) to the short one: 27 + 8 +
// 2 = 37 bytes.
constexpr size_t kLongRecord = 37;
// The frame size used when an entry gives none, a non-number, or one of 0 or less.
constexpr int64_t kDefaultFrameBytes = 80;

// Little-endian: p[0] is the lowest byte.
uint32_t u32le(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint16_t u16le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Bits are gathered from p[7] down to p[0], so p[0] ends in the lowest byte; memcpy then takes
// them as an IEEE double without breaking aliasing rules.
double f64le(const uint8_t* p) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Maps NaN and infinities to "no value", so a timestamp is either a real number or absent.
std::optional<double> finite(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Allows a single leading '+', which from_chars does not accept, and refuses "++1". The whole text
// must be consumed ("1.5x" fails). A "nan" or "inf" parsed by from_chars is still dropped by
// finite().
std::optional<double> parse_f64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return finite(value);
}

// The page carries only the error text. `files` stays empty even if earlier entries had parsed.
FileListPage unreadable(const Bytes& buffer) {
  FileListPage page;
  page.kind = FileListPage::Kind::kUnreadable;
  page.error = unreadable_list_message(buffer);
  return page;
}

// Splits on every '#' and drops trailing empty pieces. Example: "5#a#1#0#0#0##60#" gives nine
// pieces, the last one empty, so eight remain. That is one entry, and its empty crc piece in the
// middle is kept.
FileListPage parse_text(const Bytes& buffer, std::string_view view) {
  const std::string text = utf8_lossy(view);
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t end = text.find('#', start);
    if (end == std::string::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  while (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  FileListPage page;
  // Six or fewer pieces cannot hold a whole entry yet, so the default kNeedMore is returned. Seven
  // pieces fall through and are refused below.
  if (pieces.size() <= 6) return page;  // wait for more
  // One piece beyond whole eight-field entries is the more-pages flag. Only "1" means another page
  // follows.
  if (pieces.size() % 8 == 1) {
    page.more_pages = pieces.back() == "1";
    pieces.pop_back();
  }
  // Any other remainder, such as seven or nine fields after the flag, makes the whole page
  // unreadable.
  if (pieces.size() % 8 != 0) return unreadable(buffer);
  for (size_t i = 0; i < pieces.size(); i += 8) {
    CardFile f;
    // sn and size are the only fields that must parse. Every other field falls back to a default.
    std::optional<int64_t> sn = parse_i64(pieces[i]);
    std::optional<int64_t> size = parse_i64(pieces[i + 2]);
    if (!sn || !size) return unreadable(buffer);
    f.sn = *sn;
    f.name = pieces[i + 1];
    // A name that cannot become a file name drops this entry only. The page stays kComplete, and
    // the reason goes to `skipped`.
    if (!check_card_file_name(f.name).ok()) {
      // The name is quoted with its control characters escaped: it goes into a log line.
      const std::string why =
          f.name.size() > kMaxCardFileNameBytes
              ? "name of " + std::to_string(f.name.size()) + " bytes is too long"
              : "invalid file name " + Json(f.name).dump();
      page.skipped.push_back("card file " + std::to_string(f.sn) + " skipped: " + why);
      continue;
    }
    f.size = *size;
    // A scene that is not a number becomes 0.
    f.scene = parse_i64(pieces[i + 3]).value_or(0);
    f.start_timestamp = parse_f64(pieces[i + 4]);
    f.end_timestamp = parse_f64(pieces[i + 5]);
    // An empty crc piece leaves crc absent rather than an empty string.
    if (!pieces[i + 6].empty()) f.crc = pieces[i + 6];
    // A frame size of 0 or less would decode garbage: such files use the default.
    const std::optional<int64_t> frame = parse_i64(pieces[i + 7]);
    f.frame_bytes = frame && *frame > 0 ? *frame : kDefaultFrameBytes;
    page.files.push_back(std::move(f));
  }
  // Reached only after every entry parsed or was skipped. The kind is set last, so any early
  // return keeps kNeedMore or kUnreadable.
  page.kind = FileListPage::Kind::kComplete;
  return page;
}

// Digits, then "#": how a text page begins (its first entry's sn). A binary
// record starts with its sn as four raw bytes and then ten digits.
bool starts_like_text(const uint8_t* data, size_t size) {
  // Counts the leading digits. The page looks like text only when at least one digit is followed
  // directly by '#' inside the buffer.
  size_t digits = 0;
  while (digits < size && data[digits] >= '0' && data[digits] <= '9') ++digits;
  return digits > 0 && digits < size && data[digits] == '#';
}

FileListPage parse_binary(const Bytes& buffer, const uint8_t* data, size_t size) {
  // Fewer bytes than one short record can never be binary.
  if (size < kShortRecord) return unreadable(buffer);
  // A run of 27-byte records only: reading by the bytes that follow would take
  // two of them for one 37-byte record.
  const bool all_short = size % kShortRecord == 0 && size % kLongRecord != 0;
  FileListPage page;
  size_t pos = 0;
  // A tail shorter than 27 bytes is ignored. For example, 27 + 5 bytes yields one record.
  while (size - pos >= kShortRecord) {
    const uint8_t* r = data + pos;
    // A record is read as long whenever 37 or more bytes remain, unless the all-short rule above
    // holds.
    const bool long_record = !all_short && size - pos >= kLongRecord;
    CardFile f;
    f.sn = u32le(r);
    // Each of the ten name bytes must be an ASCII digit. One bad byte makes the whole buffer
    // unreadable, not just this record.
    for (size_t i = 4; i < 14; ++i) {
      if (r[i] < '0' || r[i] > '9') return unreadable(buffer);
    }
    f.name.assign(reinterpret_cast<const char*>(r + 4), 10);
    f.size = u32le(r + 14);
    f.scene = r[18];
    f.start_timestamp = finite(f64le(r + 19));
    // A short record leaves end_timestamp and frame_bytes at CardFile's defaults. Its crc is never
    // set.
    if (long_record) {
      f.end_timestamp = finite(f64le(r + 27));
      const uint16_t frame = u16le(r + 35);
      f.frame_bytes = frame == 0 ? kDefaultFrameBytes : frame;
    }
    page.files.push_back(std::move(f));
    // Advances by the length just read, so later records follow the same long/short choice.
    pos += long_record ? kLongRecord : kShortRecord;
  }
  page.kind = FileListPage::Kind::kComplete;
  return page;
}

}  // namespace

// Shows the total length and at most the first 24 bytes as lowercase hex, two digits per byte. A
// 40-byte buffer gives 48 hex digits.
std::string unreadable_list_message(const Bytes& buffer) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < buffer.size() && i < 24; ++i) {
    hex.push_back(kHex[buffer[i] >> 4]);
    hex.push_back(kHex[buffer[i] & 0xf]);
  }
  return "无法识别的文件列表格式（" + std::to_string(buffer.size()) + " 字节，hex 前缀 " + hex +
         "）；需厂商文件列表编解码";
}

// Strips "*DEV#list#" (10 bytes) and then, independently, "*DEV#flist#" (11 bytes). Either, both,
// or neither may be present.
FileListPage parse_file_list(const Bytes& buffer) {
  size_t offset = 0;
  if (starts_with(buffer, "*DEV#list#")) offset = 10;
  // offset is 0 or 10 only when the buffer holds that many bytes, so the subtraction cannot wrap.
  if (buffer.size() - offset >= 11 && std::memcmp(buffer.data() + offset, "*DEV#flist#", 11) == 0) {
    offset += 11;
  }
  const uint8_t* data = buffer.data() + offset;
  const size_t size = buffer.size() - offset;
  // Nothing after the prefixes: the page waits for more bytes.
  if (size == 0) return FileListPage{};
  bool printable = true;
  // Only bytes 0x20 to 0x7e count as printable. Any UTF-8 byte or control byte sends the page down
  // the binary path first.
  for (size_t i = 0; i < size && printable; ++i) printable = data[i] >= 0x20 && data[i] <= 0x7e;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (printable) return parse_text(buffer, text);
  // Bytes outside printable ASCII: binary records, or a text page with a name
  // in UTF-8 or with a control character.
  FileListPage binary = parse_binary(buffer, data, size);
  // A successful binary reading wins, even over text-like bytes. The text reader is tried only
  // when binary fails and the bytes start as digits then '#'. Otherwise the binary error is
  // returned.
  if (binary.kind != FileListPage::Kind::kUnreadable || !starts_like_text(data, size)) {
    return binary;
  }
  return parse_text(buffer, text);
}

// Example: a 10-byte packet with number 5 and length 4 (10 - 6) loses 6 bytes. With number 0 and
// length 6 (10 - 4) it loses 4. Any other combination is returned whole.
Bytes packet_payload(const Bytes& packet) {
  // Packets of 6 bytes or fewer are never stripped, even when their header fields would match.
  if (packet.size() >= 7) {
    const uint32_t number = u32le(packet.data());
    const uint16_t length = u16le(packet.data() + 4);
    if (number >= 1 && number <= 999999 && length == packet.size() - 6) {
      return Bytes(packet.begin() + 6, packet.end());
    }
    // In the 4-byte form, the length field at bytes 4 and 5 stays in the payload and counts
    // itself.
    if (number == 0 && length == packet.size() - 4) return Bytes(packet.begin() + 4, packet.end());
  }
  return packet;
}

// Forbidden characters are checked before length, so a long name holding '/' reports "invalid file
// name". Bytes 0x80 and above pass, so UTF-8 names are allowed. "." and ".." are refused only as
// whole names.
Status check_card_file_name(const std::string& name) {
  bool bad = name.empty() || name == "." || name == "..";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '#') bad = true;
  }
  if (bad) return InvalidArgument("invalid file name: " + name);
  if (name.size() > kMaxCardFileNameBytes) {
    return InvalidArgument("file name too long (" + std::to_string(name.size()) +
                           " bytes, at most " + std::to_string(kMaxCardFileNameBytes) + ")");
  }
  return Status::Ok();
}

Result<std::filesystem::path> card_file_path(const std::filesystem::path& dir,
                                             const std::string& name, int64_t sn,
                                             const std::string& extension) {
  // The extension is not checked here. The parent-path test below refuses an extension that adds a
  // directory level.
  if (Status s = check_card_file_name(name); !s.ok()) return s;
  // Example: name "0001", sn 7 and extension "opus" give "0001-7.opus".
  const std::filesystem::path file = name + "-" + std::to_string(sn) + "." + extension;
  const std::filesystem::path full = dir / file;
  if (file.has_parent_path() || file.filename() != file) {
    return InvalidArgument("invalid file name: " + name);
  }
  return full;
}

}  // namespace kavro::card
