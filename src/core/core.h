// Penumbra, our proxy engine: the public face the rest of the system uses. An Instance runs
// one JSON configuration; Check validates one without opening anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace ombrix::core {

inline constexpr const char* kProductName = "Penumbra";
struct Version {
  int major, minor, patch;
};
Version CoreVersion();
std::string VersionText();  // "major.minor.patch"

// Environment variable naming the folder where the engine finds "dlc.dat".
inline constexpr const char* kAssetEnv = "PENUMBRA_ASSETS";

// One observatory result for one outbound.
struct Observation {
  std::string tag;
  bool alive = false;
  int64_t delay_ms = 0;
  std::string last_error;
};

// A connected stream socket owned by the caller; the engine relays its other end through an
// outbound. Closing it ends the relayed connection.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& o) noexcept : fd_(o.release()) {}
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();
  int fd() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Loads and validates a configuration exactly as Start would, without opening sockets,
// devices or files other than the category file. Failure texts are chains of causes joined
// by " > ", innermost last. Category files are read from `asset_folder`; empty: from the
// folder named by PENUMBRA_ASSETS.
base::Error Check(std::string_view config_json, std::string asset_folder = {});

class Instance {
 public:
  // Loads the configuration and starts every inbound, outbound and the observatory. Category
  // files are read as Check reads them.
  static base::Result<std::unique_ptr<Instance>> Start(std::string_view config_json,
                                                       std::string asset_folder = {});
  virtual ~Instance() = default;

  // Stops everything and releases every socket. Safe to call twice.
  virtual base::Error Close() = 0;
  // A statistics counter by name ("outbound>>>p0>>>traffic>>>uplink"), absent when unknown.
  virtual std::optional<int64_t> Counter(std::string_view name) const = 0;
  // The observatory's latest results, one per observed outbound, in tag order.
  virtual std::vector<Observation> Observatory() const = 0;
  // A TCP connection to host:port through the outbound the routing picks (the only outbound
  // of a single-server document). Blocks until connected, failed, timed out or `ctx` ends.
  virtual base::Result<Conn> Dial(const base::Context& ctx, const std::string& host, uint16_t port,
                                  std::chrono::milliseconds timeout) = 0;
  // The port a local proxy inbound listens on (useful when its configuration said 0);
  // absent for an unknown tag or an inbound without a port.
  virtual std::optional<uint16_t> InboundPort(std::string_view /*tag*/) const {
    return std::nullopt;
  }
};

}  // namespace ombrix::core
