// framework/updater_signature.cpp
#include "framework/updater_signature.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/encoding.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "framework/sodium_library.h"

namespace kavro::framework {
namespace {

// Line prefixes of the minisign text formats, compared byte for byte, including case and the
// trailing space.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The text's lines without their line ends; a final line end is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Splits on LF and strips one trailing CR from each line, so "a\r\nb\n" gives {"a", "b"}. An
  // empty text gives no lines, and an empty middle line stays as an empty entry.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Copies exactly N bytes. Every caller passes a view cut from a buffer whose length was checked
// just before, so the source holds at least N bytes.
template <size_t N>
void copy_into(std::array<uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

// Walks the bytes from last to first, so {0x01, 0x02, 0, 0, 0, 0, 0, 0} prints as
// "0000000000000201".
std::string minisign_key_id_text(const std::array<uint8_t, 8>& key_id) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = key_id.size(); i-- > 0;) {
    text.push_back(kHex[key_id[i] >> 4]);
    text.push_back(kHex[key_id[i] & 0xF]);
  }
  return text;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  const auto invalid = [](const std::string& why) {
    return InvalidArgument("invalid minisign public key: " + why);
  };
  std::vector<std::string_view> lines = lines_of(text);
  std::string_view key_line;
  // One line is taken as the bare key line. Two lines need the untrusted comment first. Any other
  // count, including zero, is refused.
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() == 2 && lines[0].substr(0, kUntrusted.size()) == kUntrusted) {
    key_line = lines[1];
  } else {
    return invalid("expected an untrusted comment line and a key line");
  }
  Result<std::string> bytes = base64_decode(key_line);
  if (!bytes.ok()) return invalid(bytes.error());
  // The 42 bytes are the 2-byte algorithm, the 8-byte key id at offset 2 and the 32-byte Ed25519
  // key at offset 10.
  if (bytes->size() != 42)
    return invalid("the key is " + std::to_string(bytes->size()) + " bytes, not 42");
  if (bytes->substr(0, 2) != "Ed") return invalid("unsupported key algorithm");
  MinisignPublicKey key;
  copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_into(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

// The setting is base64 of the key file's whole text, so decoding happens twice: here to text,
// then the key line inside parse_minisign_public_key.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view setting) {
  Result<std::string> text = base64_decode(setting);
  if (!text.ok()) return InvalidArgument("invalid minisign public key: " + text.error());
  return parse_minisign_public_key(*text);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const auto invalid = [](const std::string& why) {
    return InvalidArgument("invalid minisign signature: " + why);
  };
  std::vector<std::string_view> lines = lines_of(text);
  // Exactly four lines are required. A trailing line end is allowed, but an extra blank line in
  // the middle makes five.
  if (lines.size() != 4) return invalid("expected 4 lines, found " + std::to_string(lines.size()));
  if (lines[0].substr(0, kUntrusted.size()) != kUntrusted) {
    return invalid("the first line is not an untrusted comment");
  }
  if (lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return invalid("the third line is not a trusted comment");
  }
  Result<std::string> sig = base64_decode(lines[1]);
  if (!sig.ok()) return invalid(sig.error());
  // The 74 bytes are the 2-byte algorithm, the 8-byte key id at offset 2 and the 64-byte signature
  // at offset 10.
  if (sig->size() != 74)
    return invalid("the signature is " + std::to_string(sig->size()) + " bytes, not 74");
  MinisignSignature out;
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm == "ED") {
    out.prehashed = true;
  } else if (algorithm != "Ed") {
    return invalid("unsupported signature algorithm");
  }
  copy_into(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_into(out.signature, std::string_view(*sig).substr(10, 64));
  // Keeps the comment text verbatim, without its prefix, because the global signature is checked
  // over these exact bytes.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  Result<std::string> global = base64_decode(lines[3]);
  if (!global.ok()) return invalid(global.error());
  // The global signature is a bare 64-byte Ed25519 signature with no algorithm or key id header.
  if (global->size() != 64) return invalid("the global signature is not 64 bytes");
  copy_into(out.global_signature, *global);
  return out;
}

namespace {

// The signature over `signed_bytes` (the message, or its hash), then the
// global signature over the signature and the trusted comment.
Status check(const SodiumLibrary& sodium, const MinisignPublicKey& key,
             const MinisignSignature& signature, const unsigned char* signed_bytes,
             unsigned long long length) {
  // Compares key ids before any cryptography, so a signature from another key gets an error naming
  // both ids rather than a plain mismatch.
  if (key.key_id != signature.key_id) {
    return Status(StatusCode::kPermissionDenied,
                  "the signature was made with key " + minisign_key_id_text(signature.key_id) +
                      ", not with the trusted key " + minisign_key_id_text(key.key_id));
  }
  if (sodium.crypto_sign_verify_detached(signature.signature.data(), signed_bytes, length,
                                         key.key.data()) != 0) {
    return Status(StatusCode::kPermissionDenied, "the signature does not match the data");
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment text.
  // Altering either one makes this second check fail.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (sodium.crypto_sign_verify_detached(signature.global_signature.data(),
                                         reinterpret_cast<const unsigned char*>(global.data()),
                                         global.size(), key.key.data()) != 0) {
    return Status(StatusCode::kPermissionDenied,
                  "the trusted comment is not signed by the trusted key");
  }
  return Status::Ok();
}

}  // namespace

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::string_view message) {
  // The signature library is loaded on first use. If loading fails, that error is returned and
  // nothing counts as verified.
  KAVRO_ASSIGN_OR_RETURN(const SodiumLibrary* sodium, sodium_library());
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  if (!signature.prehashed) return check(*sodium, key, signature, data, message.size());
  // For "ED" the signed bytes are the 64-byte unkeyed BLAKE2b hash of the whole message, not the
  // message itself.
  unsigned char hash[crypto_generichash_BYTES_MAX];
  sodium->crypto_generichash(hash, sizeof hash, data, message.size(), nullptr, 0);
  return check(*sodium, key, signature, hash, sizeof hash);
}

Status verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                            const std::filesystem::path& path, uint64_t max_legacy_bytes) {
  KAVRO_ASSIGN_OR_RETURN(const SodiumLibrary* sodium, sodium_library());
  // O_CLOEXEC keeps the descriptor from passing into programs started while it is open.
  UniqueFd fd(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return os_error(errno).with_prefix("cannot read " + path.string() + ": ");
  crypto_generichash_state state;
  // The hash state is set up for both forms but fed only when the signature is prehashed.
  sodium->crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::string whole;
  // Reads in 1 MiB pieces, so a prehashed check uses the same memory whatever the file's size.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buffer.data(), buffer.size()); });
    if (n < 0) return os_error(errno).with_prefix("cannot read " + path.string() + ": ");
    if (n == 0) break;
    if (signature.prehashed) {
      sodium->crypto_generichash_update(&state,
                                        reinterpret_cast<const unsigned char*>(buffer.data()),
                                        static_cast<unsigned long long>(n));
    } else {
      // The limit is tested before appending, so whole never exceeds max_legacy_bytes. With a
      // limit of 1000, the test's 300,003-byte file fails on its first read.
      if (whole.size() + static_cast<size_t>(n) > max_legacy_bytes) {
        return FailedPrecondition("the file is too large for a legacy signature");
      }
      whole.append(buffer.data(), static_cast<size_t>(n));
    }
  }
  // The loop ends only at end of file. A read error has already returned with the path in its
  // message.
  if (!signature.prehashed) {
    return check(*sodium, key, signature, reinterpret_cast<const unsigned char*>(whole.data()),
                 whole.size());
  }
  unsigned char hash[crypto_generichash_BYTES_MAX];
  sodium->crypto_generichash_final(&state, hash, sizeof hash);
  return check(*sodium, key, signature, hash, sizeof hash);
}

}  // namespace kavro::framework
