// A small xhttp server for the tests, written from the transport's public description: on one
// loopback port it serves packet-up over HTTP/1.1 (GET "<path><session>" streams the download
// as a chunked body, POST "<path><session>/<seq>" carries the upload, put back in order by
// sequence number; a chunked POST "<path><session>" is a stream-up upload, as a reverse proxy
// passes it on), and stream-up and stream-one over h2c (see xhttp_h2_server.cpp). Each
// session's bytes go to and come from a TCP connection to `upstream`.
// Requests whose Referer lacks an x_padding of the expected length are refused with 400.
// A reverse proxy in front may say in "X-Client-Protocol" and "X-Client-Connection" which
// protocol and which of its connections each request came in on.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "xhttp_server_internal.h"

namespace ombrix::core::testing {

class XhttpServer {
 public:
  struct Options {
    uint16_t upstream = 0;
    std::string path = "/x/";
    size_t padding_min = 100;
    size_t padding_max = 1000;
    bool answer_404 = false;       // every request gets 404
    bool cut_download = false;     // the download ends at its first chunk's size line
    bool refuse_posts = false;     // upload POSTs get 403
    // The answer to a session's first POST waits until this many more POSTs of it came (or
    // 5 s passed): a client that waits for each answer before the next POST stalls.
    int hold_first_post = 0;
  };
  explicit XhttpServer(Options options);
  ~XhttpServer();
  uint16_t port() const { return port_; }
  // POSTs taken, and the largest body among them.
  int posts() const { return posts_.load(); }
  size_t largest_post() const { return largest_post_.load(); }
  // Requests refused for their padding, or for a sequence number seen twice.
  int refused() const { return refused_.load(); }
  // Requests that came over h2c.
  int h2_requests() const { return h2_requests_.load(); }
  // The most POSTs under way at once.
  int most_posts_at_once() const { return most_posts_at_once_.load(); }
  // Whether a held first POST was let go by the POSTs that followed it, not by the time limit.
  bool held_post_released() const { return held_post_released_.load(); }
  // Requests by the protocol the proxy in front named, and the proxy's connections they used.
  std::map<std::string, int> client_protocols() const;
  std::set<std::string> client_connections() const;

  // For the h2c side.
  const Options& options() const { return options_; }
  void CountRefused() { ++refused_; }
  void CountH2Request() { ++h2_requests_; }
  bool stopping() const { return stop_.load(); }
  std::shared_ptr<XhttpSession> SessionNamed(const std::string& id);
  std::shared_ptr<XhttpSession> NewSession();

 private:
  void Loop();
  void Serve(int fd);
  void ServeH2(int fd, std::string first);
  void Download(int fd, XhttpSession& session);
  bool StreamUpload(int fd, std::string& buffer, XhttpSession& session);

  Options options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> posts_{0};
  std::atomic<size_t> largest_post_{0};
  std::atomic<int> refused_{0};
  std::atomic<int> h2_requests_{0};
  std::atomic<int> posts_now_{0};
  std::atomic<int> most_posts_at_once_{0};
  std::atomic<bool> held_post_released_{false};
  mutable std::mutex mu_;
  std::map<std::string, int> client_protocols_;
  std::set<std::string> client_connections_;
  std::map<std::string, std::shared_ptr<XhttpSession>> sessions_;
  uint64_t anonymous_ = 0;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace ombrix::core::testing
