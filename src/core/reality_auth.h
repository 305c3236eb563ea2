// REALITY's proof of the server's key inside a TLS 1.3 ClientHello, and the check of the
// temporary certificate that answers it. Bytes in, bytes out: no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace ombrix::core::reality {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kMaxShortId = 8;
inline constexpr size_t kSessionIdSize = 32;

// The key both sides derive from the X25519 secret of the hello's own key share and the
// server's static key, salted with the front of the hello's random.
std::string AuthKey(std::string_view shared_secret, std::string_view client_random);

// The 16 bytes sealed into the session id: the client version, the time, the short id.
std::string SessionPlaintext(uint32_t unix_seconds, std::string_view short_id);

// Seals `plaintext` over the 32 zero bytes of the session id of `hello` (a whole ClientHello
// handshake message, header included), bound to every other byte of it.
base::Error SealSessionId(std::string& hello, std::string_view auth_key,
                          std::string_view plaintext);

// True when `leaf_der` is an Ed25519 certificate whose signature field carries the
// HMAC-SHA512 of its public key under `auth_key`: the server derived the same key.
bool IsTemporaryCertificate(std::string_view leaf_der, std::string_view auth_key);

}  // namespace ombrix::core::reality
