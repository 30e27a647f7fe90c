// testing/sim_card.h
// A simulated recording card: it parses the frames the program writes (its own
// parser, written from the card's frame tables), answers them as a card does,
// serves its files as list records and download packets, and can stream live
// audio. Knobs make it late, silent, wrong or gone. SimPeripheral puts it
// behind the card code's BlePeripheral. Not thread-safe: one test thread, or
// the fake BlueZ's thread, drives it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card/ble.h"

namespace kavro::testing {

using Bytes = std::vector<uint8_t>;

struct SimFile {
  int64_t sn = 1;
  std::string name = "0000000001";
  Bytes payload;  // Opus frames back to back
  int64_t frame_bytes = 80;
  int64_t announced_size = -1;  // the size the list gives; -1: the payload's
};

class SimCard {
 public:
  enum class ListKind { kText, kTextTwoPages, kBinary27, kBinary37 };
  enum class PacketHeader { kNone, kSix, kFour };

  // ---- Identity and advertisement ----
  std::string address = "C0:FF:EE:00:00:01";
  std::string name = "Kavro Card";
  std::string device_code = "NVC";
  uint8_t protocol_version = 21;
  std::string sku = "K1";
  uint32_t feature_bits = 0xA0000000;
  int16_t rssi = -55;
  std::string manufacturer_code = "CODE-1234";
  // The manufacturer-data payload (after the company id) built from the above,
  // or `advertisement_override` when set (a device that is not a card).
  Bytes advertisement() const;
  std::optional<Bytes> advertisement_override;

  // ---- Knobs ----
  bool answer_login = true;
  bool answer_queries = true;
  std::vector<Bytes> before_login_answer;        // stray notifications sent first
  std::map<std::string, Bytes> override_answer;  // request key -> answer frame ("error" frames...)
  std::map<std::string, bool> silent;            // request key -> never answer
  ListKind list_kind = ListKind::kText;
  PacketHeader packet_header = PacketHeader::kSix;
  size_t mtu = 244;                       // bytes per notification
  bool send_filecmd = false;              // "*DEV#filecmd#0#" after the last packet
  std::optional<int64_t> filecmd_status;  // with send_filecmd: the status (none: missing)
  bool hold_packets = false;              // packets wait for release_packets()
  std::vector<SimFile> files;

  // ---- What happened ----
  std::vector<Bytes> received;  // every frame written to the card, in order
  int logins = 0;

  // Where notifications go (set by the peripheral).
  std::function<void(Bytes)> notify;

  // A frame written by the program.
  void on_write(const Bytes& frame);
  // Sends up to `count` held packets; the number sent.
  size_t release_packets(size_t count = SIZE_MAX);
  size_t held_packets() const { return held_.size(); }
  // Sends a notification as the card would.
  void send(const Bytes& value) {
    if (notify) notify(value);
  }
  // A live chunk: the header "*DEV#stream#<len>#<frame>#" with the first part
  // of `opus`, the rest as continuations at the MTU.
  void send_live_chunk(const Bytes& opus, size_t frame_bytes);

  bool logged_in() const { return logged_in_; }

 private:
  void answer(const std::string& key, const Bytes& frame);
  void send_list(int page);
  void send_file(int64_t sn);

  bool logged_in_ = false;
  std::deque<Bytes> held_;
};

// The SimCard behind BlePeripheral: GATT with the card's service and
// characteristics, a link that can drop, and knobs for the platform's failures.
class SimPeripheral final : public card::BlePeripheral {
 public:
  explicit SimPeripheral(std::shared_ptr<SimCard> card);

  std::string id() const override { return card_->address; }
  Result<card::AdvertisedProperties> properties() override;
  Status connect() override;
  Result<std::vector<std::string>> services() override;
  Result<std::vector<std::string>> characteristics() override;
  Status subscribe(const std::string& uuid) override;
  Status set_notification_handler(const std::string& uuid, NotificationHandler handler) override;
  Status write_without_response(const std::string& uuid, const Bytes& frame) override;
  Result<bool> is_connected() override { return connected_; }
  Status disconnect() override;

  // The link drops: the stream ends and is-connected answers false.
  void drop_link();

  // Knobs.
  std::optional<std::string> connect_error;
  std::optional<std::string> write_error;
  bool has_primary_service = true;
  bool has_notify = true;
  bool end_stream_on_drop = true;

  int disconnects = 0;
  bool connected() const { return connected_; }

 private:
  std::shared_ptr<SimCard> card_;
  bool connected_ = false;
  NotificationHandler handler_;
};

}  // namespace kavro::testing
