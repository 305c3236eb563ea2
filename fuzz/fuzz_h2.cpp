// Any bytes as what an HTTP/2 server sends after its (empty) SETTINGS frame to a client with
// three requests open: the session must never hand out more than it was given nor buffer past
// the connection's receive window, and whatever it wants to send back must come out whole.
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
  std::vector<int32_t> streams = {s.first()};
  for (int i = 0; i < 2; ++i) {
    H2Request get = request;
    get.method = "GET";
    get.body = false;
    auto id = s.Open(get);
    if (!id.ok()) std::abort();
    streams.push_back(*id);
  }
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
    size_t pending = 0;
    for (int32_t id : streams) pending += s.pending(id);
    if (pending > H2Session::kWindow) std::abort();
    // One stream is read in every piece, the others only now and then.
    for (int32_t id : streams) {
      if (id != s.first() && (off & 3) != 0) continue;
      for (size_t n; (n = s.Take(id, buffer)) > 0;) taken += n;
    }
    if (off > in.size() / 2 && streams.size() == 3) {
      s.Forget(streams.back());
      streams.pop_back();
    }
    (void)s.TakeOutput();
    if (!e.ok()) break;
  }
  if (taken > size) std::abort();
  s.EndSend();
  (void)s.TakeOutput();
  s.ReceiveEnd();
  return 0;
}
