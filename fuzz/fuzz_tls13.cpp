// Any bytes as what a TLS 1.3 server sends: cut into records and handshake messages, each
// message handed to the parser of its type, compressed certificates decompressed. Every view
// a parser gives lies within its input. The record layer seals the bytes and must open them
// again to the same content and type.
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/tls13_decompress.h"
#include "core/tls13_hello.h"
#include "core/tls13_record.h"

namespace t = ombrix::core::tls13;

namespace {

void ParseMessage(const t::HandshakeFrame& m) {
  switch (m.type) {
    case t::kServerHello: {
      auto sh = t::ParseServerHello(m.body);
      if (sh.ok() && sh->random.size() != 32) std::abort();
      break;
    }
    case t::kEncryptedExtensions: {
      auto ee = t::ParseEncryptedExtensions(m.body);
      if (ee.ok() && ee->alpn.size() > m.body.size()) std::abort();
      break;
    }
    case t::kCertificate: {
      auto chain = t::ParseCertificate(m.body);
      if (chain.ok() && chain->empty()) std::abort();
      break;
    }
    case t::kCertificateVerify:
      (void)t::ParseCertificateVerify(m.body);
      break;
    case t::kCompressedCertificate: {
      auto c = t::ParseCompressedCertificate(m.body);
      if (!c.ok()) break;
      auto body = t::DecompressCertificate(c->algorithm, c->compressed, c->length);
      if (body.ok() && body->size() != c->length) std::abort();
      if (body.ok()) (void)t::ParseCertificate(*body);
      break;
    }
    case t::kKeyUpdate:
      (void)t::ParseKeyUpdate(m.body);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view rest = in;
  std::string handshake;
  for (;;) {
    auto record = t::CutRecord(rest);
    if (!record.ok() || !record->has_value()) break;
    const t::Record& r = **record;
    if (r.size > rest.size() || r.fragment.size() + t::kRecordHeader != r.size) std::abort();
    if (r.type == t::kHandshake) handshake.append(r.fragment);
    rest.remove_prefix(r.size);
  }
  // The input straight as handshake messages too, without records around them.
  for (std::string_view messages : {std::string_view(handshake), in}) {
    for (;;) {
      auto frame = t::CutHandshake(messages);
      if (!frame.ok() || !frame->has_value()) break;
      const t::HandshakeFrame& m = **frame;
      if (m.size > messages.size() || m.body.size() + 4 != m.size) std::abort();
      ParseMessage(m);
      messages.remove_prefix(m.size);
    }
  }

  static const t::CipherSuite suite = *t::SuiteById(size % 2 ? 0x1301 : 0x1303);
  auto seal = t::RecordProtection::New(suite, std::string(suite.hash_size, 's'));
  auto open = t::RecordProtection::New(suite, std::string(suite.hash_size, 's'));
  if (!seal.ok() || !open.ok()) std::abort();
  std::string_view content = in.substr(0, t::kMaxPlaintext);
  uint8_t type = size > 0 ? uint8_t(in[0] | 1) : 23;
  std::string sealed = seal->Seal(type, content);
  auto cut = t::CutRecord(sealed);
  if (!cut.ok() || !cut->has_value()) std::abort();
  std::string scratch;
  uint8_t got_type = 0;
  auto opened = open->Open(**cut, scratch, got_type);
  if (!opened.ok() || *opened != content || got_type != type) std::abort();
  return 0;
}
