#include "core/tls13_handshake.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/quote.h"
#include "core/tls13_channel.h"
#include "core/tls13_keys.h"
#include "core/tls13_signature.h"
#include "core/tls13_stream.h"
#include "core/tls13_wire.h"

// GCC 12 reports Asio's own frame deallocation in the long coroutines below as mismatched;
// the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ombrix::core::tls13 {

namespace {

bool Contains(const std::vector<uint16_t>& list, uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

class ClientHandshake {
 public:
  ClientHandshake(std::unique_ptr<RecordChannel> channel, HelloOffer offer,
                  const HandshakeHooks& hooks)
      : channel_(std::move(channel)), offer_(std::move(offer)), hooks_(hooks) {}

  Task<base::Result<Handshaken>> Run() {
    std::string hello = EncodeClientHello(offer_.spec);
    if (hooks_.edit_hello) {
      size_t size = hello.size();
      OMBRIX_CO_RETURN_IF_ERROR(hooks_.edit_hello(hello));
      if (hello.size() != size) co_return base::Error::New("the ClientHello changed its length");
      // The server echoes the session id as it was sent, and a second hello repeats it.
      offer_.spec.session_id =
          hello.substr(kClientHelloSessionIdOffset, offer_.spec.session_id.size());
    }
    transcript_ = hello;
    OMBRIX_CO_RETURN_IF_ERROR(co_await channel_->Write(kHandshake, hello));

    OMBRIX_CO_ASSIGN_OR_RETURN(HandshakeFrame frame, co_await NextMessage());
    if (frame.type != kServerHello) co_return Unexpected(frame.type, "ServerHello");
    OMBRIX_CO_ASSIGN_OR_RETURN(ServerHello sh, Checked(frame.body));
    if (sh.retry) {
      OMBRIX_CO_RETURN_IF_ERROR(co_await Retry(sh, frame));
      OMBRIX_CO_ASSIGN_OR_RETURN(frame, co_await NextMessage());
      if (frame.type != kServerHello) co_return Unexpected(frame.type, "ServerHello");
      OMBRIX_CO_ASSIGN_OR_RETURN(ServerHello again, Checked(frame.body));
      if (again.retry) co_return base::Error::New("the server asked for a second retry");
      if (again.cipher_suite != sh.cipher_suite) {
        co_return base::Error::New("the server changed its cipher suite after its retry");
      }
      sh = std::move(again);
    }
    done_.group = sh.group;
    const KeyShare* share = nullptr;
    for (const auto& s : offer_.shares) {
      if (s.group() == sh.group) share = &s;
    }
    if (share == nullptr) {
      co_return base::Errorf("the server answered with a {} key share that was not offered",
                             GroupName(sh.group));
    }
    OMBRIX_CO_ASSIGN_OR_RETURN(std::string shared, share->Agree(sh.key_exchange));
    transcript_.append(frame.body.data() - 4, frame.size);
    KeySchedule keys(suite_);
    keys.Handshake(shared, Hash(suite_, transcript_));
    OMBRIX_CO_RETURN_IF_ERROR(channel_->SetReadSecret(suite_, keys.server_handshake()));

    OMBRIX_CO_RETURN_IF_ERROR(co_await ServerFlight(keys));
    keys.Application(Hash(suite_, transcript_));

    // The change_cipher_spec a ClientHello with a session id promises middleboxes, unless it
    // went out before the second ClientHello already.
    if (!offer_.spec.session_id.empty() && !done_.retried) {
      OMBRIX_CO_RETURN_IF_ERROR(co_await channel_->Write(kChangeCipherSpec, "\x01"));
    }
    OMBRIX_CO_RETURN_IF_ERROR(channel_->SetWriteSecret(suite_, keys.client_handshake()));
    std::string flight;
    if (certificate_requested_) {
      // No client certificate: an empty one, with the request's context.
      std::string body;
      PutVector(body, 1, request_context_);
      PutU24(body, 0);
      std::string message = HandshakeMessage(kCertificate, body);
      transcript_.append(message);
      flight.append(message);
    }
    std::string finished = HandshakeMessage(
        kFinished, FinishedData(suite_, keys.client_handshake(), Hash(suite_, transcript_)));
    flight.append(finished);
    OMBRIX_CO_RETURN_IF_ERROR(co_await channel_->Write(kHandshake, flight));
    OMBRIX_CO_RETURN_IF_ERROR(channel_->SetWriteSecret(suite_, keys.client_application()));
    OMBRIX_CO_RETURN_IF_ERROR(channel_->SetReadSecret(suite_, keys.server_application()));
    channel_->EndHandshake();
    done_.cipher_suite = suite_.id;
    done_.stream = NewTls13Stream(
        std::move(channel_),
        ApplicationSecrets{suite_, keys.client_application(), keys.server_application()});
    co_return std::move(done_);
  }

 private:
  static base::Error Unexpected(uint8_t type, std::string_view wanted) {
    return base::Errorf("the server sent handshake message {} where {} belongs "
                        "(unexpected_message)",
                        type, wanted);
  }

  // The next whole handshake message; its body stays valid until the next call.
  Task<base::Result<HandshakeFrame>> NextMessage() {
    if (taken_ > 0) {
      pending_.erase(0, taken_);
      taken_ = 0;
    }
    for (;;) {
      OMBRIX_CO_ASSIGN_OR_RETURN(auto frame, CutHandshake(pending_));
      if (frame.has_value()) {
        taken_ = frame->size;
        co_return *frame;
      }
      bool before_keys = !channel_->reads_protected();
      uint8_t type = 0;
      auto content = co_await channel_->Read(type);
      if (!content.ok()) co_return content.error();
      if (type == 0) co_return base::Error::New("the server closed the connection");
      if (type != kHandshake) {
        co_return base::Errorf("the server sent a record of type {} during the handshake", type);
      }
      pending_.append(*content);
      // A change of keys must fall between records: a ServerHello shares none with what
      // comes after it.
      if (before_keys && CutHandshakeFits()) {
        co_return base::Error::New("the server sent its ServerHello and more in one record");
      }
    }
  }

  // True when the unprotected bytes hold a whole message and more after it.
  bool CutHandshakeFits() {
    auto frame = CutHandshake(pending_);
    return frame.ok() && frame->has_value() && (*frame)->size < pending_.size();
  }

  // Parses a ServerHello and checks it answers what was offered.
  base::Result<ServerHello> Checked(std::string_view body) {
    OMBRIX_ASSIGN_OR_RETURN(ServerHello sh, ParseServerHello(body));
    if (sh.version != kTls13) {
      if (sh.version == kTls12) {
        return base::Error::New("the server speaks only TLS 1.2; this client needs TLS 1.3");
      }
      return base::Errorf("the server picked protocol version {:#06x}; this client needs TLS 1.3",
                          sh.version);
    }
    if (sh.session_id != offer_.spec.session_id) {
      return base::Error::New("the server did not echo the session id (illegal_parameter)");
    }
    auto suite = SuiteById(sh.cipher_suite);
    if (!suite.has_value() || !Contains(offer_.spec.cipher_suites, sh.cipher_suite)) {
      return base::Errorf("the server picked cipher suite {:#06x}, which was not offered",
                          sh.cipher_suite);
    }
    suite_ = *suite;
    return sh;
  }

  // Answers a HelloRetryRequest with a second ClientHello: a key share in the group asked
  // for, the cookie echoed, the first hello replaced in the transcript by its hash.
  Task<base::Error> Retry(const ServerHello& hrr, const HandshakeFrame& frame) {
    done_.retried = true;
    if (hrr.group != 0) {
      if (!Contains(offer_.groups, hrr.group) || !KeyShareSupported(hrr.group)) {
        co_return base::Errorf("the server asked for a {} key share, which was not offered",
                               GroupName(hrr.group));
      }
      for (const auto& s : offer_.shares) {
        if (s.group() == hrr.group) {
          co_return base::Errorf("the server asked for the {} key share it was already sent",
                                 GroupName(hrr.group));
        }
      }
      OMBRIX_CO_ASSIGN_OR_RETURN(KeyShare share, KeyShare::Generate(hrr.group));
      offer_.shares.clear();
      offer_.shares.push_back(std::move(share));
    }
    auto& exts = offer_.spec.extensions;
    auto key_share = std::find_if(exts.begin(), exts.end(),
                                  [](const Extension& e) { return e.type == kKeyShare; });
    if (key_share == exts.end()) co_return base::Error::New("the first ClientHello had no key share");
    std::vector<KeyShareEntry> entries;
    for (const auto& s : offer_.shares) entries.push_back({s.group(), s.public_key()});
    key_share->body = KeyShareBody(entries);
    std::erase_if(exts, [](const Extension& e) { return e.type == kEarlyData; });
    if (!hrr.cookie.empty()) {
      auto at = std::find_if(exts.begin(), exts.end(),
                             [](const Extension& e) { return e.type == kKeyShare; });
      exts.insert(at + 1, Extension{kCookie, CookieBody(hrr.cookie)});
    }
    std::string first_hash = Hash(suite_, transcript_);
    transcript_ = HandshakeMessage(kMessageHash, first_hash);
    transcript_.append(frame.body.data() - 4, frame.size);
    std::string hello = EncodeClientHello(offer_.spec);
    transcript_.append(hello);
    if (!offer_.spec.session_id.empty()) {
      OMBRIX_CO_RETURN_IF_ERROR(co_await channel_->Write(kChangeCipherSpec, "\x01"));
    }
    co_return co_await channel_->Write(kHandshake, hello);
  }

  // EncryptedExtensions to the server's Finished, each added to the transcript.
  Task<base::Error> ServerFlight(const KeySchedule& keys) {
    OMBRIX_CO_ASSIGN_OR_RETURN(HandshakeFrame frame, co_await NextMessage());
    if (frame.type != kEncryptedExtensions) co_return Unexpected(frame.type, "EncryptedExtensions");
    OMBRIX_CO_ASSIGN_OR_RETURN(EncryptedExtensions ee, ParseEncryptedExtensions(frame.body));
    if (!ee.alpn.empty() &&
        std::find(offer_.alpn.begin(), offer_.alpn.end(), ee.alpn) == offer_.alpn.end()) {
      co_return base::Errorf("the server picked ALPN protocol {}, which was not offered",
                             base::QuoteAbbreviated(ee.alpn));
    }
    done_.alpn = ee.alpn;
    Add(frame);

    OMBRIX_CO_ASSIGN_OR_RETURN(frame, co_await NextMessage());
    if (frame.type == kCertificateRequest) {
      WireReader r(frame.body);
      std::string_view context;
      if (!r.Vector(1, context)) co_return base::Error::New("the server sent a malformed CertificateRequest");
      certificate_requested_ = true;
      request_context_ = context;
      Add(frame);
      OMBRIX_CO_ASSIGN_OR_RETURN(frame, co_await NextMessage());
    }
    std::vector<std::string> chain;
    if (frame.type == kCertificate) {
      OMBRIX_CO_ASSIGN_OR_RETURN(chain, ParseCertificate(frame.body));
    } else if (frame.type == kCompressedCertificate && hooks_.decompress) {
      OMBRIX_CO_ASSIGN_OR_RETURN(auto compressed, ParseCompressedCertificate(frame.body));
      OMBRIX_CO_ASSIGN_OR_RETURN(
          std::string body,
          hooks_.decompress(compressed.algorithm, compressed.compressed, compressed.length));
      if (body.size() != compressed.length) {
        co_return base::Error::New("the server's compressed certificate has the wrong length");
      }
      OMBRIX_CO_ASSIGN_OR_RETURN(chain, ParseCertificate(body));
    } else {
      co_return Unexpected(frame.type, "Certificate");
    }
    Add(frame);
    OMBRIX_CO_RETURN_IF_ERROR(hooks_.verify_chain(chain));

    std::string certificate_hash = Hash(suite_, transcript_);
    OMBRIX_CO_ASSIGN_OR_RETURN(frame, co_await NextMessage());
    if (frame.type != kCertificateVerify) co_return Unexpected(frame.type, "CertificateVerify");
    OMBRIX_CO_ASSIGN_OR_RETURN(CertificateVerify cv, ParseCertificateVerify(frame.body));
    if (!Contains(VerifiableSchemes(), cv.scheme)) {
      co_return base::Errorf("the server signed with scheme {:#06x}, which was not offered",
                             cv.scheme);
    }
    OMBRIX_CO_RETURN_IF_ERROR(
        VerifyServerSignature(chain.front(), cv.scheme, cv.signature, certificate_hash));
    Add(frame);

    std::string want = FinishedData(suite_, keys.server_handshake(), Hash(suite_, transcript_));
    OMBRIX_CO_ASSIGN_OR_RETURN(frame, co_await NextMessage());
    if (frame.type != kFinished) co_return Unexpected(frame.type, "Finished");
    if (frame.body.size() != want.size() ||
        CRYPTO_memcmp(frame.body.data(), want.data(), want.size()) != 0) {
      co_return base::Error::New("the server's Finished does not match the handshake (decrypt_error)");
    }
    Add(frame);
    if (pending_.size() > taken_) {
      co_return base::Error::New("the server's Finished is not at the end of its record");
    }
    co_return base::Error();
  }

  void Add(const HandshakeFrame& frame) { transcript_.append(frame.body.data() - 4, frame.size); }

  std::unique_ptr<RecordChannel> channel_;
  HelloOffer offer_;
  const HandshakeHooks& hooks_;
  CipherSuite suite_{};
  std::string transcript_;
  std::string pending_;  // handshake bytes read and not yet taken
  size_t taken_ = 0;     // the front of pending_ that the last message used
  bool certificate_requested_ = false;
  std::string request_context_;
  Handshaken done_;
};

}  // namespace

Task<base::Result<Handshaken>> RunHandshake(StreamPtr lower, HelloOffer offer,
                                            const HandshakeHooks& hooks) {
  auto ex = co_await asio::this_coro::executor;
  auto handshake = std::make_unique<ClientHandshake>(
      std::make_unique<RecordChannel>(std::move(lower), ex), std::move(offer), hooks);
  co_return co_await handshake->Run();
}

}  // namespace ombrix::core::tls13
