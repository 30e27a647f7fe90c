// notes/cloud/oss_upload.cpp
#include "notes/cloud/oss_upload.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "base/encoding.h"
#include "base/hashing.h"
#include "base/json_decode.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "base/url.h"
#include "store/record_store.h"
#include "store/recording_record.h"

namespace kavro::notes::cloud {
namespace fs = std::filesystem;
namespace {

// The bare message is used for a refused key or a non-hierarchical URL; when the parse fails or
// the URL is not a bare host, the bucket and endpoint and a cause are appended to it.
constexpr char kBadAddress[] = "OSS 上传地址无效";
// The cap is counted in UTF-8 characters, not bytes, and applies to the error body shown in the
// log and in the returned error.
constexpr size_t kBodyChars = 800;

// Path-segment encoding of the URL rules for special schemes, '%' and '/'
// included (a piece is one segment).
std::string encode_segment(std::string_view piece) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kEncoded = " \"#<>?`{}/%\\";
  std::string out;
  for (unsigned char c : piece) {
    // Bytes below 0x21 (controls and space), 0x7F and above (DEL and every byte of a multi-byte
    // UTF-8 character) and the listed marks become %XX in uppercase hex: "a b" gives "a%20b", and
    // "é" (C3 A9) gives "%C3%A9".
    if (c < 0x21 || c >= 0x7F || kEncoded.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Splits at every slash and keeps empty pieces: "a//b/" gives "a", "", "b", "", and "" gives one
// empty piece, so the caller sees every separator of the key.
std::vector<std::string_view> split_key(std::string_view key) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t slash = key.find('/', start);
    pieces.push_back(key.substr(start, slash == std::string_view::npos ? key.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return pieces;
}

// The first `count` characters of UTF-8 text.
std::string first_chars(std::string_view text, size_t count) {
  size_t at = 0;
  size_t taken = 0;
  // Each round takes a lead byte and then its continuation bytes (top bits 10), so the cut never
  // falls inside a character: "héllo" with a count of 2 gives "hé", three bytes.
  while (at < text.size() && taken < count) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    ++taken;
  }
  return std::string(text.substr(0, at));
}

// The search resumes after the inserted text, so a replacement that itself contains `what` is not
// rescanned; an empty `what` would match at every position and is skipped.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// Matches tags as plain text, so an element whose opening tag has attributes is left in place; the
// search restarts where the erase happened, which also catches back-to-back elements.
void remove_element(std::string& text, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    const size_t end = text.find(close, at + open.size());
    // An element cut off before its end goes to the end of the text.
    text.erase(at, end == std::string::npos ? std::string::npos : end + close.size() - at);
  }
}

}  // namespace

// All eight fields are required and must be strings, read in the listed order; the first one
// missing or mistyped ends decoding with its error, and extra keys are ignored.
Result<SignedOssPut> decode_signed_oss_put(const Json& value) {
  if (!value.is_object()) return json_type_error(value, "struct SignedOssPut");
  SignedOssPut put;
  const std::pair<const char*, std::string*> fields[] = {
      {"recordId", &put.record_id},
      {"bucket", &put.bucket},
      {"endpoint", &put.endpoint},
      {"objectKey", &put.object_key},
      {"accessKeyId", &put.access_key_id},
      {"accessKeySecret", &put.access_key_secret},
      {"securityToken", &put.security_token},
      {"contentType", &put.content_type}};
  for (const auto& [key, target] : fields) {
    auto it = value.find(key);
    if (it == value.end()) return json_missing_field(key);
    KAVRO_ASSIGN_OR_RETURN(*target, decode_string(*it));
  }
  return put;
}

// There are three failures: no record gives NotFound, a sourcePath that is absent or not a string
// gives one FailedPrecondition, and an empty or unconvertible path, or one that is not a regular
// file, gives another.
Result<fs::path> recorded_audio_path(const AppPaths& app, std::string_view record_id) {
  KAVRO_ASSIGN_OR_RETURN(std::optional<Json> record,
                         store::get_store_value(app, store::kRecordingStore, record_id));
  if (!record) return NotFound("本地记录不存在");
  auto source = record->find("sourcePath");
  if (source == record->end() || !source->is_string()) {
    return FailedPrecondition("本地记录缺少音频路径");
  }
  const std::string& text = source->get_ref<const std::string&>();
  Result<fs::path> path = path_from_text(text);
  std::error_code ec;
  // The error_code overload keeps a file-system error from throwing; such an error counts as "not
  // a regular file".
  if (text.empty() || !path.ok() || !fs::is_regular_file(*path, ec)) {
    return FailedPrecondition("本地音频文件不存在或已被清理");
  }
  return *path;
}

// The record is resolved again here, and stat follows a symbolic link, so the size is that of the
// link's target.
Result<uint64_t> sync_upload_audio_size(const AppPaths& app, std::string_view record_id) {
  KAVRO_ASSIGN_OR_RETURN(const fs::path path, recorded_audio_path(app, record_id));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  return static_cast<uint64_t>(st.st_size);
}

Result<std::string> oss_upload_url(std::string_view bucket, std::string_view endpoint,
                                   std::string_view object_key) {
  // Bucket and endpoint are joined into one candidate host and handed to the URL parser, so the
  // parser, not string checks, decides what the host is.
  const std::string text = "https://" + std::string(bucket) + "." + std::string(endpoint) + "/";
  const std::string invalid = std::string(kBadAddress) + "（" + std::string(bucket) + " / " +
                              std::string(endpoint) + "）：";
  Result<Url> url = parse_url(text);
  if (!url.ok()) return InvalidArgument(invalid + url.status().message());
  // The address must be a bare host: user info, a path, a query or a
  // fragment in the bucket or endpoint would send the upload elsewhere.
  if (url->host.empty() || !url->username.empty() || !url->password.empty() || url->path != "/" ||
      url->query || url->fragment) {
    return InvalidArgument(invalid + "not a host name");
  }
  if (!url->hierarchical) return InvalidArgument(kBadAddress);
  std::string path;
  for (std::string_view piece : split_key(object_key)) {
    // Dot pieces are dropped, so "a/../b" gives the path "/a/b".
    if (piece == "." || piece == "..") continue;
    // Empty pieces stay, inner ones and a trailing one: the signature names
    // the key as given, so a URL without them would name another object and
    // every such upload would fail.
    path += "/" + encode_segment(piece);
  }
  // An empty key (or one of dots alone) would PUT on the bucket's root, and a
  // key that begins with "/" on a path that begins "//": either addresses
  // something other than an object, so such a key is refused as unsafe input.
  if (path.empty() || path == "/" || path.starts_with("//")) return InvalidArgument(kBadAddress);
  // The address is rebuilt from the parsed scheme, host and port rather than from `text`, with the
  // encoded key path appended.
  std::string out = url->scheme + "://" + url->host;
  if (url->port) out += ":" + std::to_string(*url->port);
  return out + path;
}

std::string oss_v1_signature(std::string_view secret, std::string_view content_type,
                             std::string_view date, std::string_view security_token,
                             std::string_view bucket, std::string_view object_key) {
  // The string to sign follows the OSS V1 layout: verb, an empty Content-MD5 line, content type,
  // date, the one x-oss header, then /bucket/key with the key unencoded; each value must equal the
  // header that is sent, or the store refuses the signature.
  std::string to_sign = "PUT\n\n";
  to_sign.append(content_type).append("\n").append(date);
  to_sign.append("\nx-oss-security-token:").append(security_token);
  to_sign.append("\n/").append(bucket).append("/").append(object_key);
  return base64_encode(hmac_sha1(secret, to_sign));
}

// Produces the HTTP-date form in GMT; the day and month names come from these tables, so the
// process locale cannot change them.
std::string oss_date(std::chrono::system_clock::time_point when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

// First drops the XML elements that echo signing material, then masks each credential wherever it
// still appears; an empty credential is skipped by replace_all.
std::string clean_oss_error_body(std::string_view body, const SignedOssPut& put) {
  std::string text(body);
  for (const char* name :
       {"StringToSign", "StringToSignBytes", "OSSAccessKeyId", "SecurityToken"}) {
    remove_element(text, name);
  }
  for (const std::string* secret :
       {&put.security_token, &put.access_key_secret, &put.access_key_id}) {
    replace_all(text, *secret, "***");
  }
  return text;
}

HttpClientOptions oss_http_options(std::optional<std::string> ca_file) {
  HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  options.idle_timeout = std::chrono::seconds(60);
  // The store answers a PUT with an empty body or a short XML error: more
  // than this is refused before it fills the memory.
  options.max_body_bytes = uint64_t{1} << 20;
  // With redirects off, a 3xx status reaches the non-2xx branch and is reported as a failure, and
  // the signed file is not sent to another host.
  options.follow_redirects = false;
  options.expect_continue = false;
  // An empty path counts as no CA file, so the client's default applies.
  if (ca_file && !ca_file->empty()) options.ca_file = fs::path(*ca_file);
  return options;
}

Result<Json> sync_upload_put_signed_file(const AppPaths& app, const Clock& clock,
                                         const SignedOssPut& put,
                                         const HttpClientOptions& http_options) {
  // The path and the size come from two separate record lookups, and both must succeed before any
  // address is built or any request is sent.
  KAVRO_ASSIGN_OR_RETURN(const fs::path path, recorded_audio_path(app, put.record_id));
  // The file is streamed; its length is fixed here and sent as announced.
  KAVRO_ASSIGN_OR_RETURN(const uint64_t size, sync_upload_audio_size(app, put.record_id));
  KAVRO_ASSIGN_OR_RETURN(const std::string url,
                         oss_upload_url(put.bucket, put.endpoint, put.object_key));
  // One date value feeds both the signature and the Date header, so the two always agree.
  const std::string date = oss_date(clock.wall_now());
  const std::string signature = oss_v1_signature(put.access_key_secret, put.content_type, date,
                                                 put.security_token, put.bucket, put.object_key);
  const HttpClient client(http_options);
  HttpRequest request;
  request.method = "PUT";
  request.url = url;
  request.headers = {{"Date", date},
                     {"Content-Type", put.content_type},
                     {"x-oss-security-token", put.security_token},
                     {"Authorization", "OSS " + put.access_key_id + ":" + signature}};
  request.body_file = HttpBodyFile{path, size};
  Result<HttpResponse> response = client.fetch(request);
  // A request that fails before any response becomes Unavailable and keeps the client's cause; an
  // HTTP answer takes the status branch below.
  if (!response.ok()) {
    const std::string cause = response.status().message();
    logging::log_error(kUploadLogTarget,
                       "[sync_upload] OSS PUT " + url + " failed before responding: " + cause);
    return Unavailable("OSS 上传网络错误：" + cause);
  }
  const HttpResponseHead& head = response->head;
  const std::string status_text =
      std::to_string(head.status) + (head.reason.empty() ? "" : " " + head.reason);
  // Any status outside 200–299 is a failure, 3xx included, and its body is cleaned before it is
  // truncated, so a credential is masked before the cut can split it.
  if (head.status < 200 || head.status > 299) {
    const std::string shown =
        first_chars(clean_oss_error_body(utf8_lossy(response->body), put), kBodyChars);
    logging::log_error(kUploadLogTarget,
                       "[sync_upload] OSS PUT " + url + " -> " + status_text + ": " + shown);
    return Error("OSS 上传失败 (HTTP " + std::to_string(head.status) + "): " + shown);
  }
  logging::log_info(kUploadLogTarget, "[sync_upload] OSS PUT " + url + " -> " + status_text + " (" +
                                          std::to_string(size) + " bytes)");
  // The reported size is the one announced in the request, not a value the store sends back.
  return Json{{"sizeBytes", size}};
}

}  // namespace kavro::notes::cloud
