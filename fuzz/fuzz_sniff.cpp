// Any bytes as the first bytes of a connection or the first datagrams of a flow.
#include <string_view>

#include "core/sniff.h"

using namespace ombrix::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  (void)SniffHttp(s);
  (void)SniffTls(s);
  (void)SniffClientHello(s);
  QuicSniffer quic;
  // The input as up to three datagrams, split at its first two bytes' values.
  size_t a = size > 0 ? data[0] % (size + 1) : 0;
  size_t b = size > 1 ? data[1] % (size + 1) : size;
  if (a > b) std::swap(a, b);
  (void)quic.Feed({data, a});
  (void)quic.Feed({data + a, b - a});
  (void)quic.Feed({data + b, size - b});
  return 0;
}
