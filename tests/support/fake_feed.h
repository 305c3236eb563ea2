// A release feed on 127.0.0.1 over HTTPS for tests of the feed client and the updater: it
// signs the files it is given with an Ed25519 key of its own, answers the update query with
// the offered release, and serves the files with ranges (If-Range on the digest), like a real
// feed. Knobs make it misbehave: cut a download off, ignore ranges, answer with a status.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/client.h"
#include "apps/records.h"
#include "http_server.h"

namespace ombrix::testing {

class FakeFeed {
 public:
  // A fresh key; or the key of this PEM private key (for builds that trust a fixed test key),
  // on a fixed port.
  FakeFeed();
  FakeFeed(const std::string& private_key_pem, unsigned short port);
  ~FakeFeed();

  std::string BaseURL() const { return server_.Url("/api"); }
  const std::string& PublicKey() const { return public_key_; }  // 32 raw bytes
  // A PEM file with the server's certificate, for the client's trusted certificates.
  const std::filesystem::path& CAFile() const { return ca_file_; }
  HttpServer& server() { return server_; }

  // The Ed25519 signature (base64) of these bytes.
  std::string Sign(std::string_view message) const;
  // Serves `content` at /files/<name> and returns its signed artifact.
  apps::Artifact Add(const std::string& name, const std::string& content,
                     const std::string& kind = "deb", const std::string& variant = "");
  // The feed's answer to every update query: this release (200), or nothing newer (204).
  void Offer(const apps::Update& update);
  void OfferNothing();
  // Answers every update query with `status` and `body`.
  void Answer(int status, const std::string& body);

  // The next download of a file ends after this many body bytes.
  void CutNextAfter(size_t bytes) { cut_next_ = bytes; }
  // Downloads ignore Range and always send the whole file.
  void IgnoreRanges(bool ignore) { ignore_ranges_ = ignore; }
  // The Range header of every file request, in order ("" for none).
  std::vector<std::string> Ranges() const;
  // The query string of the last update query.
  std::string LastQuery() const;
  std::string LastUserAgent() const;

  // A client of this feed (its key and certificate) for `version`.
  apps::Config ClientConfig(const std::string& version) const;

 private:
  void Setup();
  testing::Answer ServeFile(const Request& r);

  HttpServer server_;
  struct Key;
  Key* key_ = nullptr;
  std::string public_key_;
  std::filesystem::path ca_file_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> files_;  // name: content, digest
  testing::Answer answer_{204};
  std::vector<std::string> ranges_;
  std::string last_query_;
  std::string last_agent_;
  std::optional<size_t> cut_next_;
  std::atomic<bool> ignore_ranges_{false};
};

// The update record as a feed writes it.
std::string UpdateJson(const apps::Update& u);

}  // namespace ombrix::testing
