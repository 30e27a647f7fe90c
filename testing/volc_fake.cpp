// testing/volc_fake.cpp
#include "testing/volc_fake.h"

namespace kavro::testing {
namespace {

// Appends `v` as a base-128 varint: seven bits per byte, low bits first, with the high bit set on
// every byte but the last. For example, 300 becomes 0xAC 0x02: 300 & 0x7F is 44, or-ed with 0x80
// gives 0xAC, and 300 >> 7 leaves 2.
void varint_to(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (v & 0x7F)));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The key packs the field number above the three wire-type bits, so field 2 with wire 0 is 16 and
// field 1 with wire 2 is 10.
void key_to(std::string& out, uint32_t field, uint32_t wire) { varint_to(out, field << 3 | wire); }

// A length-delimited field is written as its key with wire type 2, a varint length, then the
// bytes. An empty payload still writes the key and a zero length.
void bytes_to(std::string& out, uint32_t field, const std::string& payload) {
  key_to(out, field, 2);
  varint_to(out, payload.size());
  out += payload;
}

// A tiny walk over one message: (field, wire, varint value or bytes).
struct Walked {
  uint32_t field = 0;
  uint32_t wire = 0;
  // `value` is filled only for wire type 0 and `bytes` only for wire type 2.
  uint64_t value = 0;
  std::string bytes;
};

// Reads at most ten bytes (shifts 0 to 63). It fails when the input ends mid-varint or when the
// tenth byte still has its continuation bit set. `pos` has already moved past the bytes read when
// it fails.
bool read_varint(const std::string& in, size_t& pos, uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= in.size()) return false;
    const auto b = static_cast<uint8_t>(in[pos++]);
    out |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Only varint and length-delimited fields appear in requests.
std::optional<std::vector<Walked>> walk(const std::string& in) {
  std::vector<Walked> out;
  size_t pos = 0;
  while (pos < in.size()) {
    uint64_t key = 0;
    if (!read_varint(in, pos, key)) return std::nullopt;
    Walked w;
    w.field = static_cast<uint32_t>(key >> 3);
    w.wire = static_cast<uint32_t>(key & 7);
    if (w.wire == 0) {
      if (!read_varint(in, pos, w.value)) return std::nullopt;
    } else if (w.wire == 2) {
      uint64_t len = 0;
      // The declared length is checked against the bytes left, so a length that runs past the end
      // fails the walk instead of letting `substr` cut it short.
      if (!read_varint(in, pos, len) || len > in.size() - pos) return std::nullopt;
      w.bytes = in.substr(pos, len);
      pos += len;
    } else {
      // Any other wire type fails the whole message, because the walk cannot tell how far to skip.
      return std::nullopt;
    }
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

// Session id (1), status code (3) and message (4) go into a nested meta message under field 1,
// each only when non-empty or non-zero, and field 1 is left out when meta is empty. Event (2) is
// always written, even when 0. Fields come out in ascending order.
std::string VolcReply::encode() const {
  std::string meta;
  if (!session_id.empty()) bytes_to(meta, 1, session_id);
  if (status_code != 0) {
    key_to(meta, 3, 0);
    varint_to(meta, status_code);
  }
  if (!message.empty()) bytes_to(meta, 4, message);
  std::string out;
  if (!meta.empty()) bytes_to(out, 1, meta);
  key_to(out, 2, 0);
  varint_to(out, static_cast<uint32_t>(event));
  if (!text.empty()) bytes_to(out, 4, text);
  if (start_time != 0) {
    key_to(out, 5, 0);
    varint_to(out, start_time);
  }
  if (end_time != 0) {
    key_to(out, 6, 0);
    varint_to(out, end_time);
  }
  // A true flag is written as varint 1; false writes nothing.
  if (speaker_changed) {
    key_to(out, 7, 0);
    varint_to(out, 1);
  }
  return out;
}

Result<std::unique_ptr<VolcFake>> VolcFake::start(WebSocketServerOptions options) {
  Result<std::unique_ptr<WebSocketServer>> server = WebSocketServer::start(std::move(options));
  if (!server.ok()) return server.status();
  std::unique_ptr<VolcFake> fake(new VolcFake());
  fake->server_ = std::move(*server);
  // The frame callback reaches the fake through this raw pointer, and the callback is stored in
  // the fake's own server.
  VolcFake* self = fake.get();
  fake->server_->on_frame([self](const WsReceived& frame) {
    // The lock is held through decoding and the script call. The script therefore must not call
    // `requests()`, `problems()` or `on_request()`, because `std::mutex` is not recursive and that
    // would deadlock.
    std::lock_guard lock(self->mu_);
    // A text frame is only noted as a problem: it is not added to `requests_` and gets no reply.
    if (frame.kind != WsReceived::Kind::kBinary) {
      self->problems_.push_back("a text frame: " + frame.data.substr(0, 80));
      return std::vector<WsAction>{};
    }
    VolcRequestSeen seen;
    seen.connection = frame.connection;
    seen.raw = frame.data;
    // Each problem is labelled with the index this request will take in `requests_`, which is the
    // count before the push below.
    auto problem = [&](const std::string& what) {
      self->problems_.push_back("request " + std::to_string(self->requests_.size()) + ": " + what);
    };
    // A wrong wire type is noted and leaves the slot untouched. A repeat is noted too, but the
    // later value replaces the earlier one.
    auto string_field = [&](const Walked& w, std::optional<std::string>& slot, const char* name) {
      if (w.wire != 2) return problem(std::string(name) + " is not length-delimited");
      if (slot) problem(std::string(name) + " repeats");
      slot = w.bytes;
    };
    auto int_field = [&](const Walked& w, std::optional<uint64_t>& slot, const char* name) {
      if (w.wire != 0) return problem(std::string(name) + " is not a varint");
      if (slot) problem(std::string(name) + " repeats");
      slot = w.value;
    };
    // When the nested bytes do not decode, the problem is noted and an empty list comes back, so
    // none of the inner fields are read.
    auto nested = [&](const Walked& w, const char* name) -> std::vector<Walked> {
      if (w.wire != 2) {
        problem(std::string(name) + " is not a message");
        return {};
      }
      auto inner = walk(w.bytes);
      if (!inner) problem(std::string(name) + " does not decode");
      return inner.value_or(std::vector<Walked>{});
    };
    // An undecodable request is still recorded, with only `connection` and `raw` set.
    std::optional<std::vector<Walked>> top = walk(frame.data);
    if (!top) {
      problem("does not decode");
    } else {
      uint32_t last_field = 0;
      for (const Walked& w : *top) {
        // Top-level fields must strictly ascend, so a repeated field also counts. For fields 1, 2,
        // 2 the third is flagged, and because the check starts at 0, a field 0 is flagged as well.
        if (w.field <= last_field) problem("fields out of order");
        last_field = w.field;
        switch (w.field) {
          case 1:
            // In meta only field 6 is accepted, whereas replies write the session id at field 1 of
            // their meta.
            for (const Walked& m : nested(w, "meta")) {
              if (m.field == 6) {
                string_field(m, seen.session_id, "1.6");
              } else {
                problem("meta field " + std::to_string(m.field));
              }
            }
            break;
          case 2:
            int_field(w, seen.event, "event");
            break;
          case 3:
            for (const Walked& m : nested(w, "user")) {
              if (m.field == 1) {
                string_field(m, seen.uid, "3.1");
              } else if (m.field == 2) {
                string_field(m, seen.did, "3.2");
              } else {
                problem("user field " + std::to_string(m.field));
              }
            }
            break;
          case 4:
            for (const Walked& m : nested(w, "source audio")) {
              if (m.field == 4) {
                string_field(m, seen.format, "4.4");
              } else if (m.field == 7) {
                int_field(m, seen.rate, "4.7");
              } else if (m.field == 8) {
                int_field(m, seen.bits, "4.8");
              } else if (m.field == 9) {
                int_field(m, seen.channel, "4.9");
              } else if (m.field == 14) {
                string_field(m, seen.audio, "4.14");
              } else {
                problem("source audio field " + std::to_string(m.field));
              }
            }
            break;
          case 6:
            for (const Walked& m : nested(w, "request")) {
              if (m.field == 1) {
                string_field(m, seen.mode, "6.1");
              } else if (m.field == 2) {
                string_field(m, seen.source_language, "6.2");
              } else if (m.field == 3) {
                string_field(m, seen.target_language, "6.3");
              } else if (m.field == 6) {
                int_field(m, seen.auto_source, "6.6");
              } else {
                problem("request field " + std::to_string(m.field));
              }
            }
            break;
          // Top-level fields 5 and 7 and above are not in the table.
          default:
            problem("field " + std::to_string(w.field));
        }
      }
      // A field that is present but empty is a problem even though it decoded.
      if (seen.session_id && seen.session_id->empty()) problem("an empty session id is written");
      if (seen.audio && seen.audio->empty()) problem("empty audio is written");
      if (seen.auto_source && *seen.auto_source != 1) problem("6.6 is not 1");
    }
    // The request is stored before replies are computed, so it is recorded whatever the script
    // returns.
    self->requests_.push_back(seen);
    std::vector<VolcReply> replies;
    // A script replaces the default completely. Without one, only event 102 is answered, with a
    // single reply whose event is 152 and whose other fields are all empty.
    if (self->script_) {
      replies = self->script_(seen);
    } else if (seen.event == 102u) {
      replies.push_back(VolcReply{152});
    }
    std::vector<WsAction> actions;
    // Each reply becomes its own binary frame, sent in order.
    for (const VolcReply& r : replies) actions.push_back(WsAction::binary(r.encode()));
    return actions;
  });
  return fake;
}

// The new script applies from the next frame; taking `mu_` keeps it from being swapped in the
// middle of a frame.
void VolcFake::on_request(std::function<std::vector<VolcReply>(const VolcRequestSeen&)> script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

// Returns a copy taken under the lock.
std::vector<VolcRequestSeen> VolcFake::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> VolcFake::problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

}  // namespace kavro::testing
