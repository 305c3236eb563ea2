#include "core/tls13_decompress.h"

#include <brotli/decode.h>
#include <zlib.h>

namespace ombrix::core::tls13 {

base::Result<std::string> DecompressCertificate(uint16_t algorithm, std::string_view compressed,
                                                size_t length) {
  std::string out(length, '\0');
  bool ok = false;
  size_t got = length;
  if (algorithm == 2) {
    ok = BrotliDecoderDecompress(compressed.size(),
                                 reinterpret_cast<const uint8_t*>(compressed.data()), &got,
                                 reinterpret_cast<uint8_t*>(out.data())) == BROTLI_DECODER_RESULT_SUCCESS;
  } else if (algorithm == 1) {
    uLongf size = uLongf(length);
    ok = uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                    reinterpret_cast<const Bytef*>(compressed.data()), uLong(compressed.size())) == Z_OK;
    got = size;
  } else {
    return base::Errorf("the server compressed its certificate with algorithm {}, which was not "
                        "offered",
                        algorithm);
  }
  // A stream that ends early or would run past the stated length is refused alike.
  if (!ok || got != length) {
    return base::Error::New("the server's compressed certificate does not decompress to its "
                            "stated length (bad_certificate)");
  }
  return out;
}

}  // namespace ombrix::core::tls13
