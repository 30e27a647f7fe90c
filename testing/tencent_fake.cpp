// testing/tencent_fake.cpp
#include "testing/tencent_fake.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace kavro::testing {
namespace {

std::string hmac_sha1_base64(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &mac_len);
  std::string out(4 * ((mac_len + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(mac_len));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return InvalidArgument("bad escape in " + s);
    const std::string hex = s.substr(i + 1, 2);
    if (hex.size() != 2 || hex.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
      return InvalidArgument("bad escape in " + s);
    }
    out.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
    i += 2;
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<TencentFake>> TencentFake::start(std::string secret_id,
                                                        std::string secret_key) {
  Result<std::unique_ptr<WebSocketServer>> server = WebSocketServer::start();
  if (!server.ok()) return server.status();
  std::unique_ptr<TencentFake> fake(new TencentFake());
  fake->server_ = std::move(*server);
  fake->secret_id_ = std::move(secret_id);
  fake->secret_key_ = std::move(secret_key);
  TencentFake* self = fake.get();
  fake->server_->on_connect([self](size_t connection) {
    std::lock_guard lock(self->mu_);
    std::vector<WsAction> actions;
    if (self->connect_script_) {
      for (std::string& t : self->connect_script_(connection)) {
        actions.push_back(WsAction::text(std::move(t)));
      }
    }
    return actions;
  });
  fake->server_->on_frame([self](const WsReceived& frame) {
    std::lock_guard lock(self->mu_);
    std::vector<WsAction> actions;
    if (frame.kind != WsReceived::Kind::kBinary) {
      self->problems_.push_back("a text frame: " + frame.data.substr(0, 80));
      return actions;
    }
    self->audio_.emplace_back(frame.connection, frame.data.size());
    if (self->audio_script_) {
      for (std::string& t : self->audio_script_(frame.connection, frame.data.size())) {
        actions.push_back(WsAction::text(std::move(t)));
      }
    }
    return actions;
  });
  return fake;
}

Result<TencentSignedQuery> TencentFake::verify(size_t connection, const std::string& path) const {
  std::vector<WsUpgrade> upgrades = server_->upgrades();
  if (connection >= upgrades.size()) return NotFound("no such connection");
  const std::string& target = upgrades[connection].target;
  const size_t q = target.find('?');
  if (q == std::string::npos) return InvalidArgument("no query");
  TencentSignedQuery out;
  out.path = target.substr(0, q);
  if (out.path != path) return InvalidArgument("path " + out.path);
  const std::string query = target.substr(q + 1);
  const size_t sig_at = query.rfind("&signature=");
  if (sig_at == std::string::npos) return InvalidArgument("no signature last");
  const std::string signed_part = query.substr(0, sig_at);
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(pos, amp - pos);
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) return InvalidArgument("parameter without value: " + pair);
    Result<std::string> value = percent_decode(pair.substr(eq + 1));
    if (!value.ok()) return value.status();
    names.push_back(pair.substr(0, eq));
    out.params[names.back()] = *value;
    pos = amp + 1;
  }
  const std::vector<std::string> expected = {"engine_type", "expired",  "secretid",
                                             "timestamp",   "voice_id", "signature"};
  if (names != expected) return InvalidArgument("parameters out of order");
  out.timestamp = std::stoull(out.params["timestamp"]);
  if (std::stoull(out.params["expired"]) != out.timestamp + 21600) {
    return InvalidArgument("expired is not timestamp + 21600");
  }
  const std::string& voice = out.params["voice_id"];
  if (voice.size() != 32 || voice.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return InvalidArgument("voice_id is not 32 hex digits: " + voice);
  }
  if (out.params["secretid"] != secret_id_) return InvalidArgument("wrong secretid");
  const std::string expected_signature =
      hmac_sha1_base64(secret_key_, "127.0.0.1" + out.path + "?" + signed_part);
  if (out.params["signature"] != expected_signature) return InvalidArgument("bad signature");
  return out;
}

void TencentFake::on_connect(std::function<std::vector<std::string>(size_t)> script) {
  std::lock_guard lock(mu_);
  connect_script_ = std::move(script);
}

void TencentFake::on_audio(std::function<std::vector<std::string>(size_t, size_t)> script) {
  std::lock_guard lock(mu_);
  audio_script_ = std::move(script);
}

std::vector<std::pair<size_t, size_t>> TencentFake::audio_frames() const {
  std::lock_guard lock(mu_);
  return audio_;
}

std::vector<std::string> TencentFake::problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

}  // namespace kavro::testing
