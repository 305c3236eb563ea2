// Any bytes as what an HTTP/2 server sends after its (empty) SETTINGS frame: the client
// session must never hand out more than it was given nor buffer past its receive window, and
// whatever it wants to send back must come out whole.
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "core/h2_session.h"

using namespace ombrix::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  H2Request request;
  request.authority = "fuzz.example";
  request.path = "/carrier";
  auto session = H2Session::Start(request);
  if (!session.ok()) std::abort();
  H2Session& s = **session;
  if (!s.TakeOutput().ok() || !s.Send(std::string(100000, 'u')).ok()) std::abort();
  static const char kSettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  std::string in(kSettings, sizeof kSettings);
  in.append(reinterpret_cast<const char*>(data), size);
  std::vector<char> buffer(4096);
  size_t taken = 0;
  // In pieces, as they come off a socket, taking and answering between them.
  for (size_t off = 0; off < in.size();) {
    size_t piece = std::min<size_t>(in.size() - off, 1 + (uint8_t(in[off]) % 97));
    ombrix::base::Error e = s.Receive(std::span<const char>(in.data() + off, piece));
    off += piece;
    if (s.pending() > H2Session::kWindow) std::abort();
    for (size_t n; (n = s.Take(buffer)) > 0;) taken += n;
    (void)s.TakeOutput();
    if (!e.ok()) break;
  }
  if (taken > size) std::abort();
  s.EndSend();
  (void)s.TakeOutput();
  s.ReceiveEnd();
  return 0;
}
