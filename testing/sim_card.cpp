// testing/sim_card.cpp
#include "testing/sim_card.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kavro::testing {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put_f64(Bytes& b, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// The program's frames: "*APP#" fields "#"; empty pieces kept.
std::vector<std::string> split_frame(const Bytes& frame) {
  std::string text(frame.begin(), frame.end());
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('#', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

bool starts(const Bytes& b, std::string_view p) {
  return b.size() >= p.size() && std::memcmp(b.data(), p.data(), p.size()) == 0;
}

int64_t to_i64(const std::string& s) {
  try {
    return std::stoll(s);
  } catch (...) {
    return -1;
  }
}

}  // namespace

Bytes SimCard::advertisement() const {
  if (advertisement_override) return *advertisement_override;
  Bytes b = bytes(device_code.substr(0, 3));
  Bytes marker = bytes("NvEasy");
  b.insert(b.end(), marker.begin(), marker.end());
  b.push_back(0x01);
  for (int shift = 24; shift >= 0; shift -= 8)
    b.push_back(static_cast<uint8_t>(feature_bits >> shift));
  b.push_back(protocol_version);
  if (protocol_version >= 21) {
    Bytes tail = bytes(sku.substr(0, 2) + "NV");
    b.insert(b.end(), tail.begin(), tail.end());
  }
  return b;
}

void SimCard::on_write(const Bytes& frame) {
  received.push_back(frame);
  if (starts(frame, "*APP#appkey#") || starts(frame, "*APP#sdkkey#")) {
    ++logins;
    bool ok;
    std::string key;
    if (starts(frame, "*APP#appkey#")) {
      key = "appkey";
      Bytes expected(16, 0);
      std::copy_n(manufacturer_code.begin(), std::min<size_t>(16, manufacturer_code.size()),
                  expected.begin());
      ok = frame.size() == 28 && std::equal(expected.begin(), expected.end(), frame.begin() + 12);
    } else {
      key = "sdkkey";
      ok = frame == bytes("*APP#sdkkey#" + manufacturer_code + "#");
    }
    for (const Bytes& stray : before_login_answer) send(stray);
    if (ok && answer_login) {
      logged_in_ = true;
      send(bytes("*DEV#" + key + "#0#"));
    }
    return;
  }
  std::vector<std::string> f = split_frame(frame);
  if (f.size() < 2 || f[0] != "*APP") return;
  const std::string& key = f[1];
  if (silent.count(key) && silent[key]) return;
  if (auto it = override_answer.find(key); it != override_answer.end()) return send(it->second);
  if (key == "version" || key == "battery" || key == "memory") {
    if (!answer_queries) return;
    if (key == "version") return send(bytes("*DEV#version#1.0.3#H2#"));
    if (key == "battery") return send(bytes("*DEV#battery#80#75#90#"));
    return send(bytes("*DEV#memory#1024#4096#"));
  }
  if (key == "record" && f.size() >= 4) {
    static const char* kStatus[] = {"0", "1", "2", "1"};
    const int64_t op = to_i64(f[2]);
    const std::string status = op >= 0 && op <= 3 ? kStatus[op] : "0";
    return send(bytes("*DEV#record#" + status + "#" + f[3] + "#1#1#1200#7#0000000007#"));
  }
  if (key == "recmark") return send(bytes("*DEV#recmark#0#"));
  if (key == "delfile") return send(bytes("*DEV#delfile#0#"));
  if (key == "getlist") return send_list(1);
  if (key == "listreq" && f.size() >= 3) return send_list(static_cast<int>(to_i64(f[2])));
  if ((key == "filect" || key == "opusfile") && f.size() >= 4) {
    if (f[2] == "1") return send_file(to_i64(f[3]));
    held_.clear();  // cancelled
  }
}

void SimCard::send_list(int page) {
  // A page is one notification: the program reads a page as complete as soon
  // as it holds whole records.
  auto split_send = [&](const Bytes& all) { send(all); };
  auto size_of = [](const SimFile& f) {
    return f.announced_size >= 0 ? f.announced_size : static_cast<int64_t>(f.payload.size());
  };
  if (list_kind == ListKind::kBinary27 || list_kind == ListKind::kBinary37) {
    Bytes all;
    for (const SimFile& f : files) {
      put_u32(all, static_cast<uint32_t>(f.sn));
      Bytes name = bytes(f.name);
      name.resize(10, '0');
      all.insert(all.end(), name.begin(), name.end());
      put_u32(all, static_cast<uint32_t>(size_of(f)));
      all.push_back(1);
      put_f64(all, 1700000000.0);
      if (list_kind == ListKind::kBinary37) {
        put_f64(all, 1700000060.0);
        put_u16(all, static_cast<uint16_t>(f.frame_bytes));
      }
    }
    return split_send(all);
  }
  size_t first = 0, last = files.size();
  bool more = false;
  if (list_kind == ListKind::kTextTwoPages) {
    const size_t half = (files.size() + 1) / 2;
    if (page <= 1) {
      last = half;
      more = true;
    } else {
      first = half;
    }
  }
  std::string text = "*DEV#list#";
  for (size_t i = first; i < last; ++i) {
    const SimFile& f = files[i];
    text += std::to_string(f.sn) + "#" + f.name + "#" + std::to_string(size_of(f)) +
            "#1#1700000000#1700000060#c0ffee#" + std::to_string(f.frame_bytes) + "#";
  }
  if (more) text += "1#";
  split_send(bytes(text));
}

void SimCard::send_file(int64_t sn) {
  auto it = std::find_if(files.begin(), files.end(), [&](const SimFile& f) { return f.sn == sn; });
  if (it == files.end()) return send(bytes("*DEV#filecmd#2#"));
  const size_t header = packet_header == PacketHeader::kSix    ? 6
                        : packet_header == PacketHeader::kFour ? 4
                                                               : 0;
  const size_t room = mtu - header;
  uint32_t number = 1;
  std::vector<Bytes> packets;
  for (size_t pos = 0; pos < it->payload.size(); pos += room, ++number) {
    const size_t n = std::min(room, it->payload.size() - pos);
    Bytes p;
    if (packet_header != PacketHeader::kNone) {
      put_u32(p, packet_header == PacketHeader::kSix ? number : 0);
      put_u16(p, static_cast<uint16_t>(n));
    }
    p.insert(p.end(), it->payload.begin() + pos, it->payload.begin() + pos + n);
    packets.push_back(std::move(p));
  }
  if (send_filecmd) {
    packets.push_back(bytes(filecmd_status ? "*DEV#filecmd#" + std::to_string(*filecmd_status) + "#"
                                           : std::string("*DEV#filecmd#")));
  }
  for (Bytes& p : packets) {
    if (hold_packets) {
      held_.push_back(std::move(p));
    } else {
      send(p);
    }
  }
}

size_t SimCard::release_packets(size_t count) {
  size_t sent = 0;
  while (sent < count && !held_.empty()) {
    Bytes p = std::move(held_.front());
    held_.pop_front();
    send(p);
    ++sent;
  }
  return sent;
}

void SimCard::send_live_chunk(const Bytes& opus, size_t frame_bytes) {
  Bytes first =
      bytes("*DEV#stream#" + std::to_string(opus.size()) + "#" + std::to_string(frame_bytes) + "#");
  const size_t room = mtu > first.size() ? mtu - first.size() : 0;
  const size_t n = std::min(room, opus.size());
  first.insert(first.end(), opus.begin(), opus.begin() + n);
  send(first);
  for (size_t pos = n; pos < opus.size(); pos += mtu) {
    send(Bytes(opus.begin() + pos, opus.begin() + std::min(opus.size(), pos + mtu)));
  }
}

SimPeripheral::SimPeripheral(std::shared_ptr<SimCard> card) : card_(std::move(card)) {}

Result<card::AdvertisedProperties> SimPeripheral::properties() {
  card::AdvertisedProperties p;
  p.local_name = card_->name;
  p.rssi = card_->rssi;
  p.manufacturer_data[0x0a0b] = card_->advertisement();
  return p;
}

Status SimPeripheral::connect() {
  if (connect_error) return Error(*connect_error);
  connected_ = true;
  return Status::Ok();
}

Result<std::vector<std::string>> SimPeripheral::services() {
  if (!connected_) return Error("Not connected");
  std::vector<std::string> out = {"00001800-0000-1000-8000-00805f9b34fb"};
  if (has_primary_service) out.push_back(card::kPrimaryServiceUuid);
  return out;
}

Result<std::vector<std::string>> SimPeripheral::characteristics() {
  if (!connected_) return Error("Not connected");
  std::vector<std::string> out = {card::kWriteCharacteristicUuid};
  if (has_notify) out.push_back(card::kNotifyCharacteristicUuid);
  return out;
}

Status SimPeripheral::subscribe(const std::string& uuid) {
  if (uuid != card::kNotifyCharacteristicUuid || !has_notify)
    return Error("No such characteristic");
  return Status::Ok();
}

Status SimPeripheral::set_notification_handler(const std::string&, NotificationHandler handler) {
  handler_ = std::move(handler);
  card_->notify = [this](Bytes value) {
    if (handler_ && connected_) handler_(std::move(value));
  };
  return Status::Ok();
}

Status SimPeripheral::write_without_response(const std::string& uuid, const Bytes& frame) {
  if (write_error) return Error(*write_error);
  if (!connected_) return Error("Not connected");
  if (uuid != card::kWriteCharacteristicUuid) return Error("Not permitted");
  card_->on_write(frame);
  return Status::Ok();
}

Status SimPeripheral::disconnect() {
  ++disconnects;
  connected_ = false;
  return Status::Ok();
}

void SimPeripheral::drop_link() {
  connected_ = false;
  if (end_stream_on_drop && handler_) handler_(std::nullopt);
}

}  // namespace kavro::testing
