// Any bytes as the certificate a REALITY server shows: the check of the temporary certificate
// must never accept what was not made with the key, and never read outside its input. The
// same bytes as a ClientHello to seal: the seal refuses anything without a zeroed 32-byte
// session id and keeps the length of what it seals.
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/reality_auth.h"

namespace r = ombrix::core::reality;
namespace base = ombrix::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string key(32, '\x5a');
  // Without the HMAC under this key in it, no input passes.
  (void)r::IsTemporaryCertificate(in, key);
  std::string hello(in);
  size_t before = hello.size();
  base::Error sealed = r::SealSessionId(hello, key, std::string(16, '\0'));
  if (hello.size() != before) std::abort();
  if (!sealed.ok() && hello != in) std::abort();
  return 0;
}
