#include "core/outbound_dns.h"

#include <algorithm>
#include <cstring>
#include <deque>

namespace ombrix::core {

namespace {

// Queries a flow may have waiting for answers; a client that sends more is not waited for.
constexpr size_t kInFlight = 64;
// A stream of queries that carries nothing for this long is ended, as DNS servers do.
constexpr std::chrono::seconds kStreamIdle{10};
constexpr size_t kUnread = 256 * 1024;

// A flow of queries in and answers out. Each query is answered on its own, so one slow
// name does not hold back the others of the same socket.
class DnsPackets final : public PacketConn {
 public:
  DnsPackets(asio::any_io_executor ex, std::shared_ptr<DnsClient> client, TrafficCounters counters)
      : state_(std::make_shared<State>(ex)), client_(std::move(client)), counters_(counters) {}
  ~DnsPackets() override { Close(); }

  Task<base::Error> Send(std::string query) override {
    if (state_->closed) co_return base::Error::New("dns: flow closed");
    if (state_->in_flight >= kInFlight) co_return base::Error();
    Count(counters_.uplink, int64_t(query.size()));
    ++state_->in_flight;
    asio::co_spawn(state_->wake.get_executor(), Ask(state_, client_, std::move(query)),
                   asio::detached);
    co_return base::Error();
  }

  Task<base::Result<std::string>> Receive() override {
    for (;;) {
      if (state_->closed) co_return base::Error::New("dns: flow closed");
      if (!state_->answers.empty()) {
        std::string answer = std::move(state_->answers.front());
        state_->answers.pop_front();
        Count(counters_.downlink, int64_t(answer.size()));
        co_return std::move(answer);
      }
      state_->wake.expires_at(asio::steady_timer::time_point::max());
      (void)co_await state_->wake.async_wait(kNoThrow);
    }
  }

  void Close() override {
    state_->closed = true;
    state_->answers.clear();
    state_->wake.cancel();
  }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : wake(ex) {}
    asio::steady_timer wake;
    std::deque<std::string> answers;
    size_t in_flight = 0;
    bool closed = false;
  };

  static Task<void> Ask(std::shared_ptr<State> state, std::shared_ptr<DnsClient> client,
                        std::string query) {
    std::string answer = co_await client->Answer(std::move(query));
    --state->in_flight;
    if (state->closed || answer.empty()) co_return;
    state->answers.push_back(std::move(answer));
    state->wake.cancel();
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<DnsClient> client_;
  TrafficCounters counters_;
};

// DNS over a stream (RFC 7766): queries and answers each behind a two-byte length. Queries
// are answered at once and in any order, as they complete; a client that has kInFlight
// queries waiting, or kUnread bytes of answers it has not read, is not read from meanwhile.
class DnsStream final : public Stream {
 public:
  DnsStream(asio::any_io_executor ex, std::shared_ptr<DnsClient> client, TrafficCounters counters)
      : state_(std::make_shared<State>(ex)), client_(std::move(client)), counters_(counters) {}
  ~DnsStream() override { Close(); }

  Task<base::Result<size_t>> ReadSome(std::span<char> buffer) override {
    for (;;) {
      if (state_->closed) co_return base::Error::New("dns: stream closed");
      if (!state_->out.empty()) {
        size_t n = std::min(buffer.size(), state_->out.size());
        std::memcpy(buffer.data(), state_->out.data(), n);
        state_->out.erase(0, n);
        state_->Wake();
        co_return n;
      }
      if (state_->write_closed && state_->in_flight == 0) co_return size_t(0);
      co_await Wait(state_->readable);
    }
  }

  Task<base::Error> Write(std::span<const char> data) override {
    if (state_->closed || state_->write_closed) co_return base::Error::New("dns: stream closed");
    Count(counters_.uplink, int64_t(data.size()));
    in_.append(data.data(), data.size());
    for (;;) {
      if (in_.size() < 2) break;
      size_t length = size_t(uint8_t(in_[0])) << 8 | uint8_t(in_[1]);
      if (in_.size() < 2 + length) break;
      while ((state_->in_flight >= kInFlight || state_->out.size() >= kUnread) && !state_->closed) {
        co_await Wait(state_->writable);
      }
      if (state_->closed) co_return base::Error::New("dns: stream closed");
      ++state_->in_flight;
      asio::co_spawn(state_->readable.get_executor(),
                     Ask(state_, client_, counters_, in_.substr(2, length)), asio::detached);
      in_.erase(0, 2 + length);
    }
    co_return base::Error();
  }

  Task<base::Error> CloseWrite() override {
    state_->write_closed = true;
    state_->Wake();
    co_return base::Error();
  }

  void Close() override {
    state_->closed = true;
    state_->out.clear();
    state_->Wake();
  }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : readable(ex), writable(ex) {}
    void Wake() {
      readable.cancel();
      writable.cancel();
    }
    // The reader waits on one, the writer held back by kInFlight on the other.
    asio::steady_timer readable, writable;
    std::string out;
    size_t in_flight = 0;
    bool write_closed = false, closed = false;
  };

  static Task<void> Ask(std::shared_ptr<State> state, std::shared_ptr<DnsClient> client,
                        TrafficCounters counters, std::string query) {
    std::string answer = co_await client->Answer(std::move(query));
    --state->in_flight;
    if (!state->closed && !answer.empty() && answer.size() <= 0xffff) {
      Count(counters.downlink, int64_t(answer.size() + 2));
      state->out += char(answer.size() >> 8);
      state->out += char(answer.size() & 0xff);
      state->out += answer;
    }
    state->Wake();
  }

  static Task<void> Wait(asio::steady_timer& timer) {
    timer.expires_at(asio::steady_timer::time_point::max());
    (void)co_await timer.async_wait(kNoThrow);
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<DnsClient> client_;
  TrafficCounters counters_;
  std::string in_;  // the start of a query not yet complete
};

class DnsOutbound final : public Outbound {
 public:
  DnsOutbound(const OutboundConfig& config, TrafficCounters counters,
              std::shared_ptr<DnsClient> client)
      : Outbound(config, counters), client_(std::move(client)) {}

  Task<base::Result<Upstream>> Dial(Target) override {
    auto ex = co_await asio::this_coro::executor;
    co_return Upstream{
        tcp::socket(ex), {}, std::make_unique<DnsStream>(ex, client_, counters()), kStreamIdle};
  }

  Task<base::Result<std::unique_ptr<PacketConn>>> DialPacket(Target) override {
    auto ex = co_await asio::this_coro::executor;
    co_return std::unique_ptr<PacketConn>(std::make_unique<DnsPackets>(ex, client_, counters()));
  }

 private:
  std::shared_ptr<DnsClient> client_;
};

}  // namespace

std::unique_ptr<Outbound> MakeDnsOutbound(const OutboundConfig& config, TrafficCounters counters,
                                          std::shared_ptr<DnsClient> client) {
  return std::make_unique<DnsOutbound>(config, counters, std::move(client));
}

}  // namespace ombrix::core
