/*
 * Acts as an update server for client tests, over HTTPS and with its own signing key. A test calls
 * Add to store a file and get a signed artifact, puts that into an update and passes it to Offer;
 * the client, set up from ClientConfig, then asks for the update and downloads the file from
 * /files/. Requests and test calls share the stored files, the current answer and the request
 * records, which mu_ guards.
 */
#include "fake_feed.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_full.h"

namespace ombrix::testing {

struct FakeFeed::Key {
  EVP_PKEY* pkey = nullptr;
};

FakeFeed::FakeFeed() : server_(true), key_(new Key) {
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (kctx == nullptr || EVP_PKEY_keygen_init(kctx) != 1 ||
      EVP_PKEY_keygen(kctx, &key_->pkey) != 1) {
    throw std::runtime_error("cannot make a key");
  }
  EVP_PKEY_CTX_free(kctx);
  Setup();
}

// Uses the caller's key, so the public key stays the same from one instance to the next. The BIO
// reads the text in place, so `pem` has to outlive it.
FakeFeed::FakeFeed(const std::string& pem, unsigned short port)
    : server_(true, port), key_(new Key) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  key_->pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key_->pkey == nullptr) throw std::runtime_error("bad private key");
  Setup();
}

FakeFeed::~FakeFeed() {
  EVP_PKEY_free(key_->pkey);
  delete key_;
  std::error_code ec;
  std::filesystem::remove(ca_file_, ec);
}

// Needs key_->pkey, so both constructors call it last. It derives the public key that clients get,
// writes the certificate file and installs the request handler.
void FakeFeed::Setup() {
  unsigned char raw[32];
  size_t n = sizeof raw;
  EVP_PKEY_get_raw_public_key(key_->pkey, raw, &n);
  public_key_.assign(reinterpret_cast<char*>(raw), n);
  // The process id and random part keep feeds running at the same time from overwriting each
  // other's certificate.
  ca_file_ = std::filesystem::temp_directory_path() /
             ("ombrix-feed-ca-" + std::to_string(::getpid()) + "-" + base::RandomName(8) + ".pem");
  std::ofstream(ca_file_) << server_.CertificatePem();

  server_.Fallback([this](const Request& r) -> testing::Answer {
    if (r.method == "GET" && r.path.rfind("/files/", 0) == 0) return ServeFile(r);
    if (r.method == "GET" && r.path.rfind("/api/v1/updates/", 0) == 0) {
      std::lock_guard lock(mu_);
      last_query_ = r.query;
      last_agent_ = r.Header("user-agent");
      return answer_;
    }
    return testing::Answer{404, "not found"};
  });
}

// No digest is named because Ed25519 does its own hashing and signs in a single call. The 64 raw
// signature bytes are returned as Base64.
std::string FakeFeed::Sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t n = sizeof sig;
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    throw std::runtime_error("cannot sign");
  }
  EVP_MD_CTX_free(ctx);
  return base::Base64(std::string_view(reinterpret_cast<char*>(sig), n));
}

// The signature covers the raw SHA-256 digest, not the content or the hex text in sha256. Adding a
// name again replaces the stored file.
apps::Artifact FakeFeed::Add(const std::string& name, const std::string& content,
                             const std::string& kind, const std::string& variant) {
  std::string digest = base::Sha256(content);
  {
    std::lock_guard lock(mu_);
    files_[name] = {content, base::Hex(digest)};
  }
  apps::Artifact a;
  a.id = "id-" + name;
  a.kind = kind;
  a.arch = apps::kArch;
  a.variant = variant;
  a.file_name = name;
  a.sha256 = base::Hex(digest);
  a.size_bytes = int64_t(content.size());
  a.signature = Sign(digest);
  a.url = server_.Url("/files/" + name);
  return a;
}

void FakeFeed::Offer(const apps::Update& update) { Answer(200, UpdateJson(update)); }

void FakeFeed::OfferNothing() { Answer(204, ""); }

// The method hides the type of the same name inside the class, hence testing::Answer in full.
void FakeFeed::Answer(int status, const std::string& body) {
  std::lock_guard lock(mu_);
  answer_ = testing::Answer{status, body};
}

std::vector<std::string> FakeFeed::Ranges() const {
  std::lock_guard lock(mu_);
  return ranges_;
}

std::string FakeFeed::LastQuery() const {
  std::lock_guard lock(mu_);
  return last_query_;
}

std::string FakeFeed::LastUserAgent() const {
  std::lock_guard lock(mu_);
  return last_agent_;
}

apps::Config FakeFeed::ClientConfig(const std::string& version) const {
  apps::Config c;
  c.identifier = "net.ombrix.connect";
  c.version = version;
  c.base_url = BaseURL();
  c.public_key = public_key_;
  c.http_client.ca_file = ca_file_.string();
  return c;
}

testing::Answer FakeFeed::ServeFile(const Request& r) {
  std::lock_guard lock(mu_);
  auto it = files_.find(r.path.substr(std::string("/files/").size()));
  if (it == files_.end()) return testing::Answer{404, "no such file"};
  const auto& [content, digest] = it->second;
  std::string range = r.Header("range");
  // Recorded for each file found, so a request without a Range header adds an empty string.
  ranges_.push_back(range);
  testing::Answer a{200, content};
  size_t from = 0;
  // The client must send back the quoted digest given as ETag below; otherwise the file may have
  // changed and goes out whole.
  bool same = r.Header("if-range") == "\"" + digest + "\"";
  if (!ignore_ranges_ && same && range.rfind("bytes=", 0) == 0 && range.back() == '-') {
    // Only the open form is honoured: "bytes=100-" has 10 characters, so 3 are taken from position
    // 6, giving 100.
    from = std::stoul(range.substr(6, range.size() - 7));
    // For 10 bytes of content, an offset of 4 gives a 206 with "bytes 4-9/10". An offset at or
    // past the end keeps the full 200 answer.
    if (from < content.size()) {
      a = testing::Answer{206, content.substr(from)};
      a.headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                         std::to_string(content.size() - 1) + "/" +
                                         std::to_string(content.size())}};
    }
  }
  a.headers.emplace_back("ETag", "\"" + digest + "\"");
  if (cut_next_) {
    a.cut_after = *cut_next_;
    // One cut per request to cut, so the client's retry gets through.
    cut_next_.reset();
  }
  return a;
}

std::string UpdateJson(const apps::Update& u) {
  base::Json j = base::Json::object();
  j["version_code"] = u.version_code;
  j["version_name"] = u.version_name;
  j["channel"] = u.channel;
  j["changelog"] = u.changelog;
  // A zero time is left out of the JSON, not sent as a date.
  if (!u.published_at.IsZero()) j["published_at"] = u.published_at.RFC3339();
  j["mandatory"] = u.mandatory;
  j["artifacts"] = base::Json::array();
  for (const apps::Artifact& a : u.artifacts) {
    j["artifacts"].push_back({{"id", a.id},
                              {"kind", a.kind},
                              {"arch", a.arch},
                              {"variant", a.variant},
                              {"file_name", a.file_name},
                              {"sha256", a.sha256},
                              {"size_bytes", a.size_bytes},
                              {"signature", a.signature},
                              {"url", a.url}});
  }
  return base::Compact(j);
}

}  // namespace ombrix::testing
