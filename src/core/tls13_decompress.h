// The certificate compression algorithms (RFC 8879) our ClientHellos advertise: brotli and
// zlib, with the uncompressed length the server states as a hard limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrix::core::tls13 {

base::Result<std::string> DecompressCertificate(uint16_t algorithm, std::string_view compressed,
                                                size_t length);

}  // namespace ombrix::core::tls13
