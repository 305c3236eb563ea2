// One download of a release file of the given size from a local HTTPS feed, either through
// the feed client (verified, to disk) or as a plain fetch into memory; prints the time from
// the request to the last byte.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "apps/client.h"
#include "fake_feed.h"

int main(int argc, char** argv) {
  using namespace ombrix;
  if (argc != 3) {
    std::fprintf(stderr, "usage: download_bench verified|plain MIB\n");
    return 2;
  }
  std::string mode = argv[1];
  size_t size = size_t(std::atoi(argv[2])) << 20;
  testing::FakeFeed feed;
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = char(i * 2654435761u >> 24);
  apps::Artifact a = feed.Add("pkg.deb", content);
  apps::Client client = apps::Client::New(feed.ClientConfig("0.5.2"));
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("ombrix-download-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  auto start = std::chrono::steady_clock::now();
  bool ok = false;
  if (mode == "verified") {
    auto path = client.Download(base::Context::Background(), dir, nullptr, a);
    ok = path.ok() && std::filesystem::file_size(*path) == size;
    if (!path.ok()) std::fprintf(stderr, "%s\n", path.error().text().c_str());
  } else {
    auto res = feed.ClientConfig("0.5.2").http_client.Do(
        base::Context::Background(), http::Request{.url = a.url, .limit = size + 1});
    ok = res.ok() && res->body.size() == size;
  }
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove_all(dir);
  std::printf("%s %zu MiB: %.1f ms\n", mode.c_str(), size >> 20, ms);
  return ok ? 0 : 1;
}
