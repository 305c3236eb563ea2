// What the HTTP/1.1 and h2c sides of the xhttp test server share.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace ombrix::core::testing {

// One proxied connection: its TCP connection to the upstream, and the upload's POSTs that
// came ahead of their turn.
struct XhttpSession {
  int upstream = -1;
  std::mutex mu;
  uint64_t next_seq = 0;
  std::map<uint64_t, std::string> waiting;
  int posts = 0;  // POSTs taken
  std::condition_variable posted;
  ~XhttpSession() {
    if (upstream >= 0) ::close(upstream);
  }
};

bool XhttpSendAll(int fd, std::string_view data);
// The number of 'X's of the x_padding in a Referer's query, or -1.
long XhttpPaddingOf(const std::string& referer);

}  // namespace ombrix::core::testing
