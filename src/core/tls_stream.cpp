#include "core/tls_stream.h"

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <optional>
#include <vector>

#include "base/quote.h"
#include "core/raw_switch.h"
#include "core/read_buffer.h"
#include "core/tls_certificate.h"

namespace ombrix::core {

namespace {

// The piece of application bytes sealed and sent at a time: a few records, so a large write
// neither waits for all of itself to be sealed nor holds it all sealed in memory.
constexpr size_t kWritePiece = 64 * 1024;
constexpr size_t kReadPiece = 128 * 1024;

// The reason OpenSSL queued for the last failure, or `fallback`; the queue is emptied.
std::string OpenSslReason(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : fallback;
}

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// The records the session sealed, waiting to go to the layer below.
struct TlsOutput {
  std::string bytes;
};

// The session's reads and writes go straight to these buffers: one copy fewer each way than
// through a memory BIO, and no allocation per flush. An empty input reads as "try again".
int ByteBioRead(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  auto* in = static_cast<ReadBuffer*>(BIO_get_data(bio));
  if (in->empty()) {
    BIO_set_retry_read(bio);
    return -1;
  }
  size_t n = std::min(size_t(len), in->size());
  std::memcpy(out, in->data(), n);
  in->Consume(n);
  return int(n);
}

int ByteBioWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  static_cast<TlsOutput*>(BIO_get_data(bio))->bytes.append(data, size_t(len));
  return len;
}

long ByteBioCtrl(BIO*, int cmd, long, void*) {  // NOLINT: OpenSSL's signature
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int ByteBioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* ByteBio() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ombrix bytes");
    if (m == nullptr || BIO_meth_set_read(m, ByteBioRead) != 1 ||
        BIO_meth_set_write(m, ByteBioWrite) != 1 || BIO_meth_set_ctrl(m, ByteBioCtrl) != 1 ||
        BIO_meth_set_create(m, ByteBioCreate) != 1) {
      std::abort();  // only a broken libcrypto fails here
    }
    return m;
  }();
  return method;
}

class TlsStream final : public Stream, public RawSwitch {
 public:
  TlsStream(StreamPtr lower, SSL* ssl, asio::any_io_executor ex)
      : lower_(std::move(lower)), ssl_(ssl), wake_(ex, asio::steady_timer::time_point::max()) {
    BIO* rbio = BIO_new(ByteBio());
    BIO* wbio = BIO_new(ByteBio());
    BIO_set_data(rbio, &in_);
    BIO_set_data(wbio, &out_);
    SSL_set_bio(ssl_.get(), rbio, wbio);
    SSL_set_connect_state(ssl_.get());
  }

  Task<base::Error> Handshake(const std::vector<std::string>& pins) {
    for (;;) {
      int r = SSL_do_handshake(ssl_.get());
      // Whatever the handshake wrote goes out first, an alert on failure too.
      base::Error flushed = co_await Flush();
      if (r == 1) break;
      int err = SSL_get_error(ssl_.get(), r);
      if (err == SSL_ERROR_WANT_READ) {
        if (!flushed.ok()) co_return flushed;
        auto n = co_await Fill();
        if (!n.ok()) co_return n.error();
        if (*n == 0) co_return base::Error::New("the server closed the connection");
        continue;
      }
      long verify = SSL_get_verify_result(ssl_.get());
      if (SSL_get_verify_mode(ssl_.get()) != SSL_VERIFY_NONE && verify != X509_V_OK) {
        ERR_clear_error();
        co_return base::Errorf("certificate verify failed: {}",
                               X509_verify_cert_error_string(verify));
      }
      co_return base::Error::New(OpenSslReason("handshake failed"));
    }
    if (!pins.empty()) OMBRIX_CO_RETURN_IF_ERROR(CheckPeerPins(pins));
    co_return base::Error();
  }

  Task<base::Result<size_t>> ReadSome(std::span<char> buffer) override {
    if (buffer.empty()) co_return size_t(0);
    if (raw_reads_) co_return co_await lower_->ReadSome(buffer);
    for (;;) {
      if (failure_.has_value()) co_return *failure_;
      size_t got = 0;
      int r = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got);
      // One record at most comes out of a read; servers that write small records would
      // otherwise cost a write downstream for each. The records already here fill the rest.
      while (r == 1 && got < buffer.size() && !one_record_) {
        size_t more = 0;
        int again = SSL_read_ex(ssl_.get(), buffer.data() + got, buffer.size() - got, &more);
        if (again != 1) {
          // The end is met again by the next read; a fault is kept for it.
          int err = SSL_get_error(ssl_.get(), again);
          if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_ZERO_RETURN) {
            failure_ = base::Errorf("tls: {}", OpenSslReason("read failed"));
          }
          break;
        }
        got += more;
      }
      // Reading may answer the server (a key update): that goes out before more is read.
      if (!out_.bytes.empty()) {
        base::Error flushed = co_await Flush();
        if (!flushed.ok()) co_return flushed;
      }
      if (r == 1) co_return got;
      int err = SSL_get_error(ssl_.get(), r);
      if (err == SSL_ERROR_ZERO_RETURN) co_return size_t(0);
      if (err != SSL_ERROR_WANT_READ) {
        co_return base::Errorf("tls: {}", OpenSslReason("read failed"));
      }
      auto n = co_await Fill();
      if (!n.ok()) co_return n.error();
      // Servers often end the TCP connection without a close_notify; the bytes that came
      // before are whole records, so this is the end of the stream as well.
      if (*n == 0) co_return size_t(0);
    }
  }

  Task<base::Error> Write(std::span<const char> data) override {
    if (raw_writes_) co_return co_await lower_->Write(data);
    while (!data.empty()) {
      if (failure_.has_value()) co_return *failure_;
      size_t piece = std::min(data.size(), kWritePiece);
      size_t written = 0;
      if (SSL_write_ex(ssl_.get(), data.data(), piece, &written) != 1) {
        co_return base::Errorf("tls: {}", OpenSslReason("write failed"));
      }
      data = data.subspan(written);
      OMBRIX_CO_RETURN_IF_ERROR(co_await Flush());
    }
    co_return base::Error();
  }

  // TLS 1.3 lets one side end its bytes with close_notify while reading on (RFC 8446, 6.1).
  // Under TLS 1.2 close_notify ends both directions, so the stream stays open instead.
  Task<base::Error> CloseWrite() override {
    if (raw_writes_) co_return co_await lower_->CloseWrite();
    if (SSL_version(ssl_.get()) < TLS1_3_VERSION || closed_write_) co_return base::Error();
    closed_write_ = true;
    (void)SSL_shutdown(ssl_.get());
    ERR_clear_error();
    co_return co_await Flush();
  }

  void Close() override {
    failure_ = base::Error::New("tls: the connection was closed");
    lower_->Close();
  }

  void ReadOneRecordAtATime(bool on) override { one_record_ = on; }

  Task<base::Error> SwitchWritesToRaw() override {
    OMBRIX_CO_RETURN_IF_ERROR(co_await Flush());
    while (flushing_) {
      (void)co_await wake_.async_wait(kNoThrow);
    }
    raw_writes_ = true;
    co_return base::Error();
  }

  // OpenSSL reads no record ahead of the one asked for (read_ahead is off), so everything
  // after the last record opened is still in `in_`, unread.
  base::Result<std::string> SwitchReadsToRaw() override {
    if (failure_.has_value()) return *failure_;
    std::string rest;
    while (SSL_pending(ssl_.get()) > 0) {
      size_t old = rest.size();
      rest.resize(old + size_t(SSL_pending(ssl_.get())));
      size_t got = 0;
      if (SSL_read_ex(ssl_.get(), rest.data() + old, rest.size() - old, &got) != 1) {
        return base::Errorf("tls: {}", OpenSslReason("read failed"));
      }
      rest.resize(old + got);
    }
    rest.append(in_.data(), in_.size());
    in_.Consume(in_.size());
    raw_reads_ = true;
    return rest;
  }

 private:
  // Reads what the layer below has, straight into what the session reads from; 0 at its end.
  Task<base::Result<size_t>> Fill() {
    auto n = co_await lower_->ReadSome(in_.Room(kReadPiece));
    if (!n.ok()) co_return n.error();
    in_.Pushed(*n);
    co_return *n;
  }

  // Sends every sealed byte waiting. A read and a write may both want to send: the second
  // waits until the first is done, so records never interleave on the layer below. Records
  // sealed meanwhile gather in the other buffer and go next.
  Task<base::Error> Flush() {
    while (flushing_) {
      (void)co_await wake_.async_wait(kNoThrow);
    }
    // The peer no longer reads records from us; a record sealed now (a key update's answer)
    // would land among the raw bytes.
    if (raw_writes_) {
      out_.bytes.clear();
      co_return base::Error();
    }
    flushing_ = true;
    base::Error e;
    while (!out_.bytes.empty()) {
      std::string sending = std::move(out_.bytes);
      out_.bytes = std::move(spare_);
      out_.bytes.clear();
      e = co_await lower_->Write(std::span<const char>(sending));
      spare_ = std::move(sending);
      if (!e.ok()) {
        failure_ = e;
        break;
      }
    }
    flushing_ = false;
    wake_.cancel();
    co_return e;
  }

  base::Error CheckPeerPins(const std::vector<std::string>& pins) {
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_.get());
    std::vector<std::string> der;
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
      unsigned char* bytes = nullptr;
      int len = i2d_X509(sk_X509_value(chain, i), &bytes);
      if (len <= 0) return base::Error::New("the server's certificate does not encode");
      der.emplace_back(reinterpret_cast<char*>(bytes), size_t(len));
      OPENSSL_free(bytes);
    }
    return CheckPins(der, pins);
  }

  StreamPtr lower_;
  ReadBuffer in_;  // the records the session reads, as they came from the layer below
  TlsOutput out_;
  std::string spare_;  // the buffer that was sent last, to seal into next
  std::unique_ptr<SSL, SslFree> ssl_;
  asio::steady_timer wake_;
  bool flushing_ = false;
  bool closed_write_ = false;
  bool one_record_ = false;
  bool raw_reads_ = false;
  bool raw_writes_ = false;
  std::optional<base::Error> failure_;
};

}  // namespace

struct TlsClient::Context {
  SSL_CTX* ctx = nullptr;
  CertificatePolicy policy;
  std::string alpn_wire;
  ~Context() { SSL_CTX_free(ctx); }
};

TlsClient::TlsClient(std::unique_ptr<Context> context) : context_(std::move(context)) {}
TlsClient::~TlsClient() = default;

base::Result<std::shared_ptr<const TlsClient>> TlsClient::New(const TlsSettings& settings,
                                                              const std::string& address) {
  auto c = std::make_unique<Context>();
  c->ctx = SSL_CTX_new(TLS_client_method());
  if (c->ctx == nullptr) {
    return base::Errorf("tls: {}", OpenSslReason("cannot make a context"));
  }
  SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(c->ctx, SSL_OP_NO_RENEGOTIATION);
  c->policy = CertificatePolicy::From(settings, address);
  if (settings.allow_insecure) {
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, nullptr);
    OMBRIX_ASSIGN_OR_RETURN(StorePtr store, SystemStore());
    SSL_CTX_set_cert_store(c->ctx, store.release());
  }
  for (const auto& protocol : settings.alpn) {
    c->alpn_wire.push_back(char(protocol.size()));
    c->alpn_wire.append(protocol);
  }
  return std::shared_ptr<const TlsClient>(new TlsClient(std::move(c)));
}

Task<base::Result<StreamPtr>> TlsClient::Connect(StreamPtr lower, std::string* alpn) const {
  const Context& c = *context_;
  SSL* ssl = SSL_new(c.ctx);
  if (ssl == nullptr) co_return base::Errorf("tls: {}", OpenSslReason("cannot make a session"));
  auto ex = co_await asio::this_coro::executor;
  auto stream = std::make_unique<TlsStream>(std::move(lower), ssl, ex);
  bool ok = true;
  if (!c.policy.name_is_address) {
    ok = SSL_set_tlsext_host_name(ssl, c.policy.name.c_str()) == 1;
  }
  if (SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE) {
    ok = ok && SetNameCheck(SSL_get0_param(ssl), c.policy).ok();
  }
  if (!c.alpn_wire.empty()) {
    // Unlike the rest of OpenSSL, 0 means success here.
    ok = ok && SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(c.alpn_wire.data()),
                                   unsigned(c.alpn_wire.size())) == 0;
  }
  if (!ok) {
    co_return base::Errorf("tls handshake: cannot use the server name {}",
                           base::QuoteAbbreviated(c.policy.name));
  }
  base::Error e = co_await stream->Handshake(c.policy.pins);
  if (!e.ok()) co_return base::Errorf("tls handshake: {}", e.text());
  if (alpn != nullptr) {
    const unsigned char* picked = nullptr;
    unsigned picked_size = 0;
    SSL_get0_alpn_selected(ssl, &picked, &picked_size);
    alpn->clear();
    if (picked != nullptr) alpn->assign(reinterpret_cast<const char*>(picked), picked_size);
  }
  co_return StreamPtr(std::move(stream));
}

std::string CertificateChainDigest(const std::vector<std::string>& der_chain) {
  std::string digest;
  for (const auto& der : der_chain) {
    unsigned char own[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), own);
    if (digest.empty()) {
      digest.assign(reinterpret_cast<char*>(own), sizeof own);
      continue;
    }
    std::string joined = digest + std::string(reinterpret_cast<char*>(own), sizeof own);
    unsigned char next[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), next);
    digest.assign(reinterpret_cast<char*>(next), sizeof next);
  }
  return digest;
}

}  // namespace ombrix::core
