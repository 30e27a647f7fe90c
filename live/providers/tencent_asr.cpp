// live/providers/tencent_asr.cpp
#include "live/providers/tencent_asr.h"

#include <cctype>
#include <limits>

#include "base/ascii_text.h"
#include "base/encoding.h"
#include "base/hashing.h"
#include "base/json.h"
#include "base/json_parse.h"

namespace kavro::live::tencent_asr {
namespace {

// A missing key reads as empty, so it fails the emptiness check in from_extra.
std::string trimmed_value(const std::map<std::string, std::string>& extra, const char* key) {
  auto it = extra.find(key);
  return it == extra.end() ? std::string() : std::string(trim_ascii_space(it->second));
}

// The encoded query that goes on the URL, and the text the HMAC is computed over.
struct Signed {
  std::string query;
  std::string to_sign;
};

// The parts of an absolute URL the signature needs: the scheme lower-cased,
// the host lower-cased without its port, the path as written ("/" when
// empty) and whether a query follows.
struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::string path;
  bool has_query = false;
};

Result<ParsedUrl> parse_absolute(std::string_view url) {
  ParsedUrl out;
  const size_t colon = url.find(':');
  auto scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  };
  // The scheme must be non-empty and start with a letter, so "//host/x" and ":x" are both refused.
  if (colon == std::string_view::npos || colon == 0 ||
      !((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z'))) {
    return InvalidArgument("relative URL without a base");
  }
  for (char c : url.substr(0, colon)) {
    if (!scheme_char(c)) return InvalidArgument("invalid scheme");
    out.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // Spaces, control bytes and DEL are refused anywhere in the URL; bytes above 0x7F pass.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
      return InvalidArgument("invalid character in URL");
    }
  }
  // The signed query is appended to the text as given: after a fragment it
  // would never reach the service.
  if (url.find('#') != std::string_view::npos) return InvalidArgument("fragment not allowed");
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // rfind keeps only what follows the last '@', so a user part that itself contains '@' is
    // dropped too.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    std::string_view port;
    std::string_view host = authority;
    // Bracketed IPv6 hosts keep their brackets, and a colon inside them is not taken as the port
    // separator.
    if (!authority.empty() && authority.front() == '[') {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos) return InvalidArgument("invalid IPv6 address");
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return InvalidArgument("invalid port number");
        port = after.substr(1);
      }
    } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    // The port may be empty ("host:") or up to five digits, no higher than 65535. stoul runs only
    // on a non-empty all-digit string, so it cannot throw.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        (!port.empty() && std::stoul(std::string(port)) > 65535)) {
      return InvalidArgument("invalid port number");
    }
    for (char c : host) {
      out.host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  const size_t path_end = rest.find_first_of("?#");
  out.path = std::string(rest.substr(0, path_end));
  // Without an authority ("wss:x"), the path becomes "/x" and the host stays empty, which
  // sign_parts refuses.
  if (out.path.empty() || out.path.front() != '/') out.path.insert(out.path.begin(), '/');
  out.has_query = path_end != std::string_view::npos && rest[path_end] == '?';
  return out;
}

Result<Signed> sign_parts(std::string_view url, const TencentCredentials& c, uint64_t now,
                          std::string_view voice_id) {
  Result<ParsedUrl> parsed = parse_absolute(url);
  if (!parsed.ok()) return InvalidArgument("腾讯实时识别地址无效：" + parsed.error());
  // ws is accepted as well as wss.
  if (parsed->scheme != "wss" && parsed->scheme != "ws") {
    return InvalidArgument("腾讯实时识别地址必须使用 wss://");
  }
  const std::string& path = parsed->path;
  // The app id is the last path segment, trimmed. "/asr/v2/" leaves it empty and is refused.
  const size_t slash = path.rfind('/');
  const std::string_view app_id =
      trim_ascii_space(std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1));
  if (app_id.empty()) {
    return InvalidArgument("腾讯实时识别地址缺少 AppID（路径需形如 /asr/v2/{appid}）");
  }
  if (parsed->host.empty()) return InvalidArgument("腾讯实时识别地址缺少主机名");
  // A query of the address itself would be neither signed nor merged: the
  // request would go out malformed.
  if (parsed->has_query) return InvalidArgument("腾讯实时识别地址不能包含查询参数");
  // Listed in alphabetical order, which makes this the sorted query the signature covers. With now
  // 1000, the expiry is 22600.
  const std::pair<const char*, std::string> params[] = {
      {"engine_type", c.engine_type},
      {"expired", std::to_string(now + kSignatureLifetimeSeconds)},
      {"secretid", c.secret_id},
      {"timestamp", std::to_string(now)},
      {"voice_id", std::string(voice_id)},
  };
  Signed out;
  for (const auto& [name, value] : params) {
    if (!out.query.empty()) out.query += '&';
    out.query += name;
    out.query += '=';
    out.query += percent_encode(value);
  }
  // Host (lower-cased, without port), then the path as written, then the query; the scheme is not
  // included.
  out.to_sign = parsed->host + path + "?" + out.query;
  return out;
}

// A missing key succeeds and leaves `out` unchanged. Floats, strings, null and out-of-range
// integers fail.
template <typename T>
bool read_int(const Json& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  // Non-negative JSON integers are stored as unsigned, so they are checked here against T's
  // maximum. Negatives go to the signed branch.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
  }
  return false;
}

bool read_string(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

Result<TencentCredentials> TencentCredentials::from_extra(
    const std::map<std::string, std::string>& extra) {
  TencentCredentials c;
  c.secret_id = trimmed_value(extra, "secretId");
  c.secret_key = trimmed_value(extra, "secretKey");
  c.engine_type = trimmed_value(extra, "engineType");
  if (c.secret_id.empty() || c.secret_key.empty()) {
    return InvalidArgument("腾讯实时识别需要填写 SecretId 与 SecretKey");
  }
  return c;
}

std::string percent_encode(std::string_view text) { return ::kavro::percent_encode(text); }

Result<std::string> string_to_sign(std::string_view url, const TencentCredentials& credentials,
                                   uint64_t now_seconds, std::string_view voice_id) {
  Result<Signed> parts = sign_parts(url, credentials, now_seconds, voice_id);
  if (!parts.ok()) return parts.status();
  return parts->to_sign;
}

Result<std::string> build_signed_url(std::string_view url, const TencentCredentials& credentials,
                                     uint64_t now_seconds, std::string_view voice_id) {
  Result<Signed> parts = sign_parts(url, credentials, now_seconds, voice_id);
  if (!parts.ok()) return parts.status();
  // HMAC-SHA1 keyed by the secret key, then base64, then percent-encoded because base64 output may
  // contain '+', '/' and '='. The query is joined with '?' because sign_parts refused any query
  // already on the URL.
  const std::string signature = base64_encode(hmac_sha1(credentials.secret_key, parts->to_sign));
  return std::string(url) + "?" + parts->query + "&signature=" + percent_encode(signature);
}

// Fields are read in order, and the first bad one fails the whole frame. Absent fields keep their
// defaults.
Result<AsrResponse> parse_response(std::string_view text) {
  Result<Json> parsed = parse_json(text);
  if (!parsed.ok()) return InvalidArgument("not JSON");
  const Json& frame = *parsed;
  if (!frame.is_object()) return InvalidArgument("not a JSON object");
  AsrResponse r;
  if (!read_int(frame, "code", r.code)) return InvalidArgument("invalid \"code\"");
  if (!read_string(frame, "message", r.message)) return InvalidArgument("invalid \"message\"");
  if (!read_string(frame, "message_id", r.message_id)) {
    return InvalidArgument("invalid \"message_id\"");
  }
  if (!read_int(frame, "final", r.final)) return InvalidArgument("invalid \"final\"");
  auto result = frame.find("result");
  // A missing or null "result" leaves r.result empty.
  if (result != frame.end() && !result->is_null()) {
    if (!result->is_object()) return InvalidArgument("invalid \"result\"");
    AsrResult a;
    if (!read_int(*result, "slice_type", a.slice_type) || !read_int(*result, "index", a.index) ||
        !read_string(*result, "voice_text_str", a.voice_text_str) ||
        !read_int(*result, "start_time", a.start_time) ||
        !read_int(*result, "end_time", a.end_time)) {
      return InvalidArgument("invalid \"result\"");
    }
    r.result = std::move(a);
  }
  return r;
}

}  // namespace kavro::live::tencent_asr
