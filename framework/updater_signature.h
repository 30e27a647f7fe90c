// framework/updater_signature.h
// minisign signatures (Ed25519) as the updater checks them: the public key
// and the signature in their file forms, both signature algorithms ("Ed":
// the message itself is signed; "ED": its BLAKE2b-512 hash is), and the
// trusted comment, which a second signature binds to the first.
//
//   KAVRO_ASSIGN_OR_RETURN(MinisignPublicKey key, decode_minisign_public_key(setting));
//   KAVRO_ASSIGN_OR_RETURN(MinisignSignature sig, parse_minisign_signature(sig_text));
//   KAVRO_RETURN_IF_ERROR(verify_minisign_file(key, sig, package_path));
//
// Pure functions over caller-owned data (libsodium underneath, opened by the
// first check: framework/sodium_library.h); safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/status.h"

namespace kavro::framework {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED" (BLAKE2b-512 of the message) or "Ed"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hex digits.
std::string minisign_key_id_text(const std::array<uint8_t, 8>& key_id);

// From the text of a public-key file (an "untrusted comment: " line, then
// the base64 key line), or from the base64 key line alone.
// Errors begin "invalid minisign public key: ".
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// From the base64 of a public-key file's text (the updater setting's form).
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view setting);

// From the text of a signature file: "untrusted comment: ...", the base64
// signature line, "trusted comment: ...", the base64 global signature line.
// Errors begin "invalid minisign signature: ".
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks the signature over `message`, then the trusted comment. Errors:
// "the signature was made with key <id>, not with the trusted key <id>",
// "the signature does not match the data",
// "the trusted comment is not signed by the trusted key".
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::string_view message);

// The same over a file, read in pieces (hashed as it is read for "ED"; a
// legacy "Ed" signature needs the whole file in memory, up to
// `max_legacy_bytes`).
Status verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                            const std::filesystem::path& path,
                            uint64_t max_legacy_bytes = uint64_t{1} << 30);

}  // namespace kavro::framework
