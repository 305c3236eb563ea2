#include "fake_feed.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"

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

void FakeFeed::Setup() {
  unsigned char raw[32];
  size_t n = sizeof raw;
  EVP_PKEY_get_raw_public_key(key_->pkey, raw, &n);
  public_key_.assign(reinterpret_cast<char*>(raw), n);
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

apps::Artifact FakeFeed::Add(const std::string& name, const std::string& content,
                             const std::string& kind, const std::string& variant) {
  std::string digest = base::Sha256(content);
  {
    std::lock_guard lock(mu_);
    files_[name] = {content, base::Hex(digest)};
  }
  apps::Artifact a;
  a.ID = "id-" + name;
  a.Kind = kind;
  a.Arch = apps::kArch;
  a.Variant = variant;
  a.FileName = name;
  a.Sha256 = base::Hex(digest);
  a.SizeBytes = int64_t(content.size());
  a.Signature = Sign(digest);
  a.URL = server_.Url("/files/" + name);
  return a;
}

void FakeFeed::Offer(const apps::Update& update) { Answer(200, UpdateJson(update)); }

void FakeFeed::OfferNothing() { Answer(204, ""); }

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
  c.Identifier = "net.ombrix.connect";
  c.Version = version;
  c.BaseURL = BaseURL();
  c.PublicKey = public_key_;
  c.HTTPClient.ca_file = ca_file_.string();
  return c;
}

testing::Answer FakeFeed::ServeFile(const Request& r) {
  std::lock_guard lock(mu_);
  auto it = files_.find(r.path.substr(std::string("/files/").size()));
  if (it == files_.end()) return testing::Answer{404, "no such file"};
  const auto& [content, digest] = it->second;
  std::string range = r.Header("range");
  ranges_.push_back(range);
  testing::Answer a{200, content};
  size_t from = 0;
  bool same = r.Header("if-range") == "\"" + digest + "\"";
  if (!ignore_ranges_ && same && range.rfind("bytes=", 0) == 0 && range.back() == '-') {
    from = std::stoul(range.substr(6, range.size() - 7));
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
    cut_next_.reset();
  }
  return a;
}

std::string UpdateJson(const apps::Update& u) {
  base::Json j = base::Json::object();
  j["version_code"] = u.VersionCode;
  j["version_name"] = u.VersionName;
  j["channel"] = u.Channel;
  j["changelog"] = u.Changelog;
  if (!u.PublishedAt.IsZero()) j["published_at"] = u.PublishedAt.RFC3339();
  j["mandatory"] = u.Mandatory;
  j["artifacts"] = base::Json::array();
  for (const apps::Artifact& a : u.Artifacts) {
    j["artifacts"].push_back({{"id", a.ID},
                              {"kind", a.Kind},
                              {"arch", a.Arch},
                              {"variant", a.Variant},
                              {"file_name", a.FileName},
                              {"sha256", a.Sha256},
                              {"size_bytes", a.SizeBytes},
                              {"signature", a.Signature},
                              {"url", a.URL}});
  }
  return base::Compact(j);
}

}  // namespace ombrix::testing
