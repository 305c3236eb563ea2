// reality-test-server: the REALITY test server on its own, for benchmarks and trying a client
// by hand. It listens on 127.0.0.1 until SIGINT or SIGTERM.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/flags.h"
#include "reality_server.h"

namespace ombrix::core::testing {
namespace {

struct Flags {
  std::string port = "0", private_key, short_ids, server_names, target_port, uuid,
              max_time_diff_ms = "0";
  bool help = false, new_key = false;
};

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == ',') {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

base::Result<uint16_t> Port(const std::string& text, const char* flag, bool zero_ok) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < (zero_ok ? 0 : 1) || v > 65535) {
    return base::Error::New("-" + std::string(flag) + ": \"" + text + "\" is not a port number");
  }
  return uint16_t(v);
}

base::Result<RealityServerOptions> Options(const Flags& f) {
  RealityServerOptions o;
  auto port = Port(f.port, "port", true);
  if (!port.ok()) return port.error();
  o.listen_port = *port;
  auto target = Port(f.target_port, "target-port", false);
  if (!target.ok()) return target.error();
  o.target_port = *target;
  auto key = base::DecodeBase64URL(f.private_key);
  if (f.private_key.empty()) return base::Error::New("-private-key is required");
  if (!key.ok() || key->size() != 32) {
    return base::Error::New("-private-key: not 32 bytes in base64url (43 characters)");
  }
  o.private_key = *key;
  for (const auto& id : Split(f.short_ids)) {
    auto raw = base::DecodeHex(id);
    if (!raw.ok() || raw->size() > 8) {
      return base::Error::New("-short-id: \"" + id + "\" is not 0 to 16 hex digits, an even number");
    }
    o.short_ids.push_back(*raw);
  }
  for (const auto& name : Split(f.server_names)) {
    if (!name.empty()) o.server_names.push_back(name);
  }
  if (o.server_names.empty()) return base::Error::New("-server-name is required");
  std::string hex;
  for (char c : f.uuid) {
    if (c != '-') hex.push_back(c);
  }
  auto uuid = base::DecodeHex(hex);
  if (!uuid.ok() || uuid->size() != 16) {
    return base::Error::New("-uuid: \"" + f.uuid + "\" is not a UUID");
  }
  o.uuid = *uuid;
  char* end = nullptr;
  errno = 0;
  o.max_time_diff_ms = std::strtoll(f.max_time_diff_ms.c_str(), &end, 10);
  if (f.max_time_diff_ms.empty() || *end != '\0' || errno != 0 || o.max_time_diff_ms < 0) {
    return base::Error::New("-max-time-diff-ms: \"" + f.max_time_diff_ms +
                            "\" is not a number of milliseconds");
  }
  return o;
}

int Main(int argc, char** argv) {
  Flags f;
  base::FlagSet flags("reality-test-server");
  flags.String("port", &f.port, "port to listen on, on 127.0.0.1 (0: a free one; default 0)");
  flags.String("private-key", &f.private_key, "the server's X25519 private key, base64url");
  flags.String("short-id", &f.short_ids,
               "accepted short ids, hex, separated by commas (default: the empty one)");
  flags.String("server-name", &f.server_names, "accepted server names, separated by commas");
  flags.String("target-port", &f.target_port,
               "port on 127.0.0.1 that gets every connection without the proof");
  flags.String("uuid", &f.uuid, "the VLESS user's id");
  flags.String("max-time-diff-ms", &f.max_time_diff_ms,
               "largest accepted difference from the client's clock (0: not checked)");
  flags.Bool("new-key", &f.new_key, "print a fresh key pair (private, then public) and exit");
  flags.Bool("help", &f.help, "show this help");
  auto rest = flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  const char* usage = "Usage: reality-test-server -private-key KEY -server-name NAME "
                      "-target-port PORT -uuid UUID [flags]\n";
  if (!rest.ok()) {
    std::fprintf(stderr, "reality-test-server: %s\n%s%s", rest.error().text().c_str(), usage,
                 flags.Defaults().c_str());
    return 2;
  }
  if (f.help) {
    std::printf("%s%s", usage, flags.Defaults().c_str());
    return 0;
  }
  if (argc == 1) {
    std::fprintf(stderr, "%s%s", usage, flags.Defaults().c_str());
    return 2;
  }
  if (!rest->empty()) {
    std::fprintf(stderr, "reality-test-server: unexpected argument %s\n", rest->front().c_str());
    return 2;
  }
  if (f.new_key) {
    auto [private_key, public_key] = RealityKeyPair();
    std::printf("private %s\npublic %s\n", base::Base64URL(private_key).c_str(),
                base::Base64URL(public_key).c_str());
    return 0;
  }
  auto options = Options(f);
  if (!options.ok()) {
    std::fprintf(stderr, "reality-test-server: %s\n", options.error().text().c_str());
    return 2;
  }
  // Blocked before any thread starts, so every thread leaves them to sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  uint16_t wanted = options->listen_port;
  RealityServer server(*options);
  if (!server.ok()) {
    std::fprintf(stderr, "reality-test-server: cannot listen on 127.0.0.1:%u: %s\n", wanted,
                 std::strerror(errno));
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", server.port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  auto& seen = server.seen();
  std::printf("authenticated %d, forwarded %d; VLESS requests %d, direct up %d, down %d\n",
              seen.authenticated.load(), seen.forwarded.load(), seen.vision.requests.load(),
              seen.vision.up_direct.load(), seen.vision.down_direct.load());
  return 0;
}

}  // namespace
}  // namespace ombrix::core::testing

int main(int argc, char** argv) { return ombrix::core::testing::Main(argc, argv); }
