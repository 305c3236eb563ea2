// The ClientHellos our TLS 1.3 client sends: which suites, groups, key shares, signature
// schemes and extensions, in which order, for the name `fingerprint` gives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/tls13_handshake.h"

namespace ombrix::core::tls13 {

enum class HelloShape { kPlain, kChrome, kFirefox, kSafari, kRandom };

// The shape a `fingerprint` value names; an unknown name fails, naming it.
base::Result<HelloShape> ShapeByName(std::string_view fingerprint);

// One of the browser shapes, at random.
HelloShape PickBrowser();

// A fresh offer (random, session id, key shares) of `shape` for `server_name` (none when
// empty) and `alpn` (the shape's own list when empty). The browser shapes lead with the
// X25519MLKEM768 hybrid unless `hybrid` is false, which leaves it out of both the groups and
// the key shares (the hello is then about 1.2 KB smaller).
base::Result<HelloOffer> MakeOffer(HelloShape shape, const std::string& server_name,
                                   const std::vector<std::string>& alpn, bool hybrid = true);

}  // namespace ombrix::core::tls13
