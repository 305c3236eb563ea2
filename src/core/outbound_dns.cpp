#include "core/outbound_dns.h"

#include <deque>

namespace ombrix::core {

namespace {

// Queries a flow may have waiting for answers; a client that sends more is not waited for.
constexpr size_t kInFlight = 64;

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

class DnsOutbound final : public Outbound {
 public:
  DnsOutbound(const OutboundConfig& config, TrafficCounters counters,
              std::shared_ptr<DnsClient> client)
      : Outbound(config, counters), client_(std::move(client)) {}

  Task<base::Result<Upstream>> Dial(Target) override {
    co_return base::Error::New("the dns outbound answers DNS over UDP only");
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
