// The VMess outbound (AEAD headers, alterId 0): the sealed header ahead of a chunked body in
// each direction; UDP as one chunk per datagram inside one stream per flow.
#include <chrono>
#include <cstring>

#include "core/outbound.h"
#include "core/proxy_transport.h"
#include "core/vmess.h"

namespace ombrix::core {

namespace {

class VmessStream final : public Stream {
 public:
  VmessStream(StreamPtr lower, VmessSession session, std::string what)
      : lower_(std::move(lower)),
        session_(std::move(session)),
        writer_(session_, session_.key, session_.iv),
        reader_(session_, session_.ResponseKey(), session_.ResponseIv()),
        what_(std::move(what)),
        raw_(32 * 1024) {}

  Task<base::Result<size_t>> ReadSome(std::span<char> buffer) override {
    if (buffer.empty()) co_return size_t(0);
    if (!deferred_.ok()) co_return deferred_;
    while (plain_start_ == plain_.size()) {
      OMBRIX_CO_ASSIGN_OR_RETURN(auto chunk, co_await NextChunk());
      if (!chunk.has_value()) co_return size_t(0);
      plain_ = std::move(*chunk);
      plain_start_ = 0;
    }
    size_t n = TakePlain(buffer);
    // Servers that write small chunks would otherwise cost a write downstream for each: the
    // whole chunks already received fill the rest.
    while (n < buffer.size() && !reader_.ended()) {
      auto chunk = reader_.Next();
      if (!chunk.ok()) {
        deferred_ = Named(chunk.error());
        break;
      }
      if (!chunk->has_value()) break;
      plain_ = std::move(**chunk);
      plain_start_ = 0;
      n += TakePlain(buffer.subspan(n));
    }
    co_return n;
  }

  Task<base::Error> Write(std::span<const char> data) override {
    out_.clear();
    writer_.Append(data, out_);
    co_return Named(co_await lower_->Write(out_));
  }

  Task<base::Error> CloseWrite() override {
    if (ended_write_) co_return base::Error();
    ended_write_ = true;
    out_.clear();
    writer_.AppendEnd(out_);
    if (!out_.empty()) OMBRIX_CO_RETURN_IF_ERROR(Named(co_await lower_->Write(out_)));
    co_return co_await lower_->CloseWrite();
  }

  void Close() override { lower_->Close(); }

  Task<base::Error> WritePacket(std::span<const char> datagram) {
    out_.clear();
    if (auto e = writer_.AppendPacket(datagram, out_); !e.ok()) co_return Named(e);
    co_return Named(co_await lower_->Write(out_));
  }

  // The next chunk of the body; nothing at its end.
  Task<base::Result<std::optional<std::string>>> NextChunk() {
    for (;;) {
      if (answered_) {
        auto chunk = reader_.Next();
        if (!chunk.ok()) co_return Named(chunk.error());
        if (reader_.ended()) co_return std::optional<std::string>();
        if (chunk->has_value()) co_return chunk;
      }
      auto n = co_await lower_->ReadSome(std::span<char>(raw_));
      if (!n.ok()) co_return Named(n.error());
      if (*n == 0) {
        if (!answered_) {
          co_return Named(base::Error::New(
              head_.empty() ? "the server closed the connection without a reply (wrong id?)"
                            : "the server closed the connection mid-response"));
        }
        if (reader_.partial()) {
          co_return Named(base::Error::New("the server closed the connection mid-chunk"));
        }
        // The body's own end never came: the server cut the stream.
        co_return std::optional<std::string>();
      }
      std::span<const char> got(raw_.data(), *n);
      if (answered_) {
        reader_.Push(got);
        continue;
      }
      head_.append(got.data(), got.size());
      auto size = OpenVmessResponse(session_, head_);
      if (!size.ok()) co_return Named(size.error());
      if (!size->has_value()) {
        if (head_.size() > 4096) co_return Named(base::Error::New("response head too large"));
        continue;
      }
      answered_ = true;
      reader_.Push(std::span<const char>(head_).subspan(**size));
      head_.clear();
    }
  }

 private:
  // Moves what is left of the current chunk into `buffer`, as much as fits.
  size_t TakePlain(std::span<char> buffer) {
    size_t n = std::min(buffer.size(), plain_.size() - plain_start_);
    std::memcpy(buffer.data(), plain_.data() + plain_start_, n);
    plain_start_ += n;
    return n;
  }

  base::Error Named(const base::Error& e) const {
    if (e.ok()) return e;
    return base::Errorf("{}: {}", what_, e.text());
  }

  StreamPtr lower_;
  VmessSession session_;
  VmessChunkWriter writer_;
  VmessChunkReader reader_;
  std::string what_;
  std::vector<char> raw_;
  std::string out_;
  std::string head_;
  bool answered_ = false;
  bool ended_write_ = false;
  std::string plain_;
  size_t plain_start_ = 0;
  base::Error deferred_;  // a fault met while filling a read, for the next one
};

class VmessPackets final : public PacketConn {
 public:
  VmessPackets(std::unique_ptr<VmessStream> stream, TrafficCounters counters)
      : stream_(std::move(stream)), counters_(counters) {}

  Task<base::Error> Send(std::string datagram) override {
    OMBRIX_CO_RETURN_IF_ERROR(co_await stream_->WritePacket(datagram));
    Count(counters_.uplink, int64_t(datagram.size()));
    co_return base::Error();
  }
  Task<base::Result<std::string>> Receive() override {
    OMBRIX_CO_ASSIGN_OR_RETURN(auto chunk, co_await stream_->NextChunk());
    if (!chunk.has_value()) co_return base::Error::New("the server ended the flow");
    Count(counters_.downlink, int64_t(chunk->size()));
    co_return std::move(*chunk);
  }
  void Close() override { stream_->Close(); }

 private:
  std::unique_ptr<VmessStream> stream_;
  TrafficCounters counters_;
};

class Vmess : public Outbound {
 public:
  Vmess(const OutboundConfig& c, TrafficCounters counters)
      : Outbound(c, counters),
        transport_(config(), "vmess"),
        cmd_key_(VmessCmdKey(c.peers.front().uuid)) {}

  Task<base::Result<Upstream>> Dial(Target target) override {
    OMBRIX_CO_ASSIGN_OR_RETURN(auto stream, co_await Open(ProxyCommand::kTcp, target));
    auto ex = co_await asio::this_coro::executor;
    co_return Upstream{tcp::socket(ex), {}, std::move(stream), config().timeouts.conn_idle};
  }

  Task<base::Result<std::unique_ptr<PacketConn>>> DialPacket(Target target) override {
    if (config().peers.front().security == VmessSecurity::kZero) {
      co_return base::Errorf("{}: security \"zero\" carries no UDP", transport_.what());
    }
    OMBRIX_CO_ASSIGN_OR_RETURN(auto stream, co_await Open(ProxyCommand::kUdp, target));
    co_return std::unique_ptr<PacketConn>(
        std::make_unique<VmessPackets>(std::move(stream), counters()));
  }

 private:
  Task<base::Result<std::unique_ptr<VmessStream>>> Open(ProxyCommand command,
                                                         const Target& target) {
    VmessSession session = VmessSession::New(config().peers.front().security, command, target);
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    auto request = SealVmessRequest(cmd_key_, session, now);
    if (!request.ok()) co_return base::Errorf("{}: {}", transport_.what(), request.error().text());
    OMBRIX_CO_ASSIGN_OR_RETURN(StreamPtr lower, co_await transport_.OpenWith(std::move(*request)));
    co_return std::make_unique<VmessStream>(std::move(lower), std::move(session),
                                            transport_.what());
  }

  ProxyTransport transport_;
  std::string cmd_key_;
};

}  // namespace

std::unique_ptr<Outbound> MakeVmessOutbound(const OutboundConfig& c, TrafficCounters counters) {
  return std::make_unique<Vmess>(c, counters);
}

}  // namespace ombrix::core
