// card/file_list.h
// The card's file list (text pages "sn#name#size#scene#start#end#crc#frame#..."
// or binary records of 27 or 37 bytes), the header of a download packet, and
// the one check every card file name passes before it becomes a path.
// Pure functions; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "card/protocol.h"
#include "card/records.h"

namespace kavro::card {

struct FileListPage {
  enum class Kind { kNeedMore, kComplete, kUnreadable };
  Kind kind = Kind::kNeedMore;
  std::vector<CardFile> files;  // kComplete
  bool more_pages = false;      // kComplete: the card has another page
  std::string error;            // kUnreadable: the message for the user
  // kComplete: one line per entry left out of `files` because its name cannot
  // become a file name (a control character, or too long), for the log.
  std::vector<std::string> skipped;
};

// Reads the list bytes received so far for one page (a "list"/"flist" control
// frame as a whole, or raw notifications). A text page may name files in UTF-8;
// an entry whose name fails check_card_file_name is skipped, not the page.
FileListPage parse_file_list(const Bytes& buffer);

// "无法识别的文件列表格式（{n} 字节，hex 前缀 {hex}）；需厂商文件列表编解码".
std::string unreadable_list_message(const Bytes& buffer);

// The payload of one download packet: a 6-byte header (packet number 1 to
// 999,999 and the payload length) or a 4-byte one (zero and the length) is
// dropped; anything else is payload as a whole.
Bytes packet_payload(const Bytes& packet);

// The longest card file name taken, in bytes: "{name}-{sn}.opus" must stay
// within the 255 bytes a Linux file name may have.
inline constexpr size_t kMaxCardFileNameBytes = 200;

// Refuses an empty name, "." and "..", and names holding "/", "\", "#", NUL or
// another control character: "invalid file name: {name}"; and names longer
// than kMaxCardFileNameBytes: "file name too long ({n} bytes, at most 200)".
Status check_card_file_name(const std::string& name);
// "<dir>/{name}-{sn}.<extension>" after the name check, also checked to lie
// directly in `dir`.
Result<std::filesystem::path> card_file_path(const std::filesystem::path& dir,
                                             const std::string& name, int64_t sn,
                                             const std::string& extension);

}  // namespace kavro::card
