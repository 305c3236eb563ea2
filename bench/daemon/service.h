// A running ombrixd for the service's benchmarks, and the small raw-socket requests they send
// it. The service runs as a child of the benchmark with a state folder and socket of its own.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace ombrix::bench {

class Service {
 public:
  // Starts `ombrixd` (OMBRIXD_PATH when empty); `nofile`, when not zero, is its descriptor
  // limit. Returns once the socket answers.
  explicit Service(std::string ombrixd = "", rlim_t nofile = 0);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }
  const std::string& program() const { return program_; }
  bool running() const;

 private:
  std::filesystem::path dir_;
  std::string socket_;
  std::string program_;
  pid_t pid_ = -1;
};

long RssKiB(pid_t pid);
// Waits until the process's resident size stops growing.
long SettledRss(pid_t pid);
int OpenDescriptors(pid_t pid);

std::string Request(const std::string& method, const std::string& target,
                    const std::string& body = "");

struct Answer {
  int status = 0;  // 0: no answer within the time limit, or the connection failed
  std::string body;
  double ms = 0;  // from connecting to the answer's last byte
};
// One request on a connection of its own.
Answer Once(const std::string& socket, const std::string& request,
            std::chrono::milliseconds limit = std::chrono::seconds(10));

unsigned long long VersionOf(const std::string& status_body);

// Milliseconds as "min/median/max" of the samples; "-" when there are none.
std::string Spread(std::vector<double> samples);

}  // namespace ombrix::bench
