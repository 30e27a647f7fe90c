// base/uuid.h
// Random identifiers: UUID version 4 texts and raw random bytes, both drawn
// from the kernel's cryptographically strong generator (getrandom). Safe from
// any thread; nothing is shared.
//
//   std::string id = new_uuid_v4();  // "3f0c8a52-9d1e-4b6f-a7c2-5e8d0b1f4a93"
#pragma once

#include <cstddef>
#include <string>

namespace kavro {

// A fresh UUID version 4 (RFC 4122): 36 lowercase characters, 8-4-4-4-12.
std::string new_uuid_v4();

// `count` unpredictable bytes (tokens, nonces). The kernel generator does not
// fail once the system has booted; if it ever does, the process aborts rather
// than hand out predictable bytes.
std::string secure_random_bytes(size_t count);

}  // namespace kavro
