// A stand-in for `ombrixd core` whose core is scripted by its configuration, so the parent's
// side of the protocol can be driven through noise, broken lines, hangs and crashes:
//   {"fake": {"noise": true, "fail": "text", "exit": "start" | "obs", "hang": "obs",
//             "counters": {"name": 1}, "health": [...], "pidfile": "/path"}}
// Unlike the real child it leaves standard output as it is, so its noise lands among the
// replies. With FAKE_CHILD_CRLF set, every line it writes ends in "\r\n".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <string>
#include <thread>

#include "base/json_full.h"
#include "engine/protocol.h"

namespace ombrix::engine {
namespace {

class ScriptedCore : public Core {
 public:
  base::Error Start(std::string_view config) override {
    auto doc = base::ParseJson(config);
    if (!doc.ok()) return doc.error();
    script_ = doc->value("fake", base::Json::object());
    if (script_.contains("pidfile")) {
      std::ofstream(script_["pidfile"].get<std::string>()) << getpid() << "\n";
    }
    act("start");
    if (script_.contains("fail")) return base::Error::New(script_["fail"].get<std::string>());
    return {};
  }
  base::Error Stop() override { return {}; }
  int64_t Sum(const std::vector<std::string>& names) override {
    act("sum");
    int64_t total = 0;
    for (const std::string& n : names) total += script_["counters"].value(n, int64_t(0));
    return total;
  }
  std::vector<Health> Observation() override {
    act("obs");
    return DecodeHealthList(script_.value("health", base::Json()).dump());
  }

 private:
  void act(const std::string& step) {
    if (script_.value("noise", false)) {
      std::cout << "core: " << step << " begins\n"
                << std::string(70000, 'x') << "\n"  // longer than the parent's buffer
                << "\036OB\n"                       // too short to be a reply
                << "\036OBX not a reply either\n";
      std::cout.flush();
    }
    if (script_.value("exit", "") == step) {
      std::cout.flush();
      _exit(3);
    }
    if (script_.value("hang", "") == step) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }

  base::Json script_;
};

// Writes "\r\n" for every "\n" into another stream buffer.
class CrlfBuf : public std::streambuf {
 public:
  explicit CrlfBuf(std::streambuf* to) : to_(to) {}

 protected:
  int_type overflow(int_type c) override {
    if (c == '\n' && to_->sputc('\r') == traits_type::eof()) return traits_type::eof();
    return to_->sputc(traits_type::to_char_type(c));
  }
  int sync() override { return to_->pubsync(); }

 private:
  std::streambuf* to_;
};

}  // namespace
}  // namespace ombrix::engine

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "core") {
    std::fprintf(stderr, "usage: %s core\n", argv[0]);
    return 2;
  }
  ombrix::engine::ScriptedCore core;
  ombrix::engine::CrlfBuf crlf(std::cout.rdbuf());
  if (std::getenv("FAKE_CHILD_CRLF") != nullptr) std::cout.rdbuf(&crlf);
  return ombrix::engine::Serve(std::cin, std::cout, core).ok() ? 0 : 1;
}
