// A TLS 1.3 client handshake (RFC 8446) over any stream, from a ClientHello the caller made:
// HelloRetryRequest, the server's encrypted flight checked (certificate, its signature over
// the transcript, Finished), our Finished, and the stream that carries the application.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/stream.h"
#include "core/tls13_hello.h"
#include "core/tls13_key_share.h"

namespace ombrix::core::tls13 {

struct HelloOffer {
  ClientHelloSpec spec;          // its key_share extension carries `shares`' public keys
  std::vector<KeyShare> shares;  // the private halves
  std::vector<uint16_t> groups;  // supported_groups: what a retry may ask for
  std::vector<std::string> alpn;
};

struct HandshakeHooks {
  // Sees the first ClientHello (the whole handshake message) before it is sent and may
  // rewrite bytes in place, e.g. the session id; the length must stay. A failure ends the
  // handshake before anything is sent.
  std::function<base::Error(std::string& client_hello)> edit_hello;
  // Checks the server's chain (DER, its own first). Required.
  std::function<base::Error(const std::vector<std::string>& chain)> verify_chain;
  // Turns a CompressedCertificate's bytes back into a Certificate message body; without it,
  // one is refused.
  std::function<base::Result<std::string>(uint16_t algorithm, std::string_view compressed,
                                          size_t length)>
      decompress;
};

struct Handshaken {
  StreamPtr stream;
  std::string alpn;  // empty when the server picked none
  uint16_t cipher_suite = 0;
  uint16_t group = 0;
  bool retried = false;  // the server sent a HelloRetryRequest
};

// Failures read as the reason alone; the caller puts "tls handshake: " before it.
Task<base::Result<Handshaken>> RunHandshake(StreamPtr lower, HelloOffer offer,
                                            const HandshakeHooks& hooks);

}  // namespace ombrix::core::tls13
