/*
 * Runs the core as a child process and exchanges one request line for one reply line at a time.
 * Start launches the child, sends the configuration as the first line and waits for the verdict;
 * Sum and Observation send commands the same way. Each request starts a detached reader task that
 * shares the line reader and a reply slot with the caller, so a timeout can leave the task behind.
 * mu_ is held for the whole exchange, which keeps requests from overlapping, while another thread
 * waits for the child's exit and fires done_.
 */
#include "engine/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <optional>

#include "core/core.h"
#include "engine/protocol.h"
#include "engine/spawn.h"

namespace ombrix::engine {

const base::Error& ErrNotRunning = base::Sentinel("core is not running");
const base::Error& ErrNoAnswer = base::Sentinel("core does not answer");

namespace {

const base::Error& ErrEOF = base::Sentinel("EOF");
constexpr size_t kReaderBuffer = 64 * 1024;

}  // namespace

// Whole lines of the child's output, however long, read through a 64 KiB buffer.
class LineReader {
 public:
  explicit LineReader(std::shared_ptr<ChildProcess> src)
      : src_(std::move(src)), buf_(kReaderBuffer) {}

  // The next line with its "\n"; a line cut off by the end of the output is a failure.
  base::Result<std::string> ReadLine() {
    // Held for the whole line, reads included, so two reader tasks cannot each take part of one
    // line.
    std::lock_guard lock(mu_);
    std::string line;
    for (;;) {
      const char* first = buf_.data() + begin_;
      const char* last = buf_.data() + end_;
      if (const char* nl = std::find(first, last, '\n'); nl != last) {
        line.append(first, nl + 1);
        // Bytes after the newline stay buffered for the next call.
        begin_ += size_t(nl + 1 - first);
        return line;
      }
      // No newline yet: the rest of the buffer is kept in line and the buffer refilled from its
      // start, so a line may be longer than the buffer.
      line.append(first, last);
      begin_ = end_ = 0;
      OMBRIX_ASSIGN_OR_RETURN(auto n, src_->Read(buf_.data(), buf_.size()));
      if (n == 0) return ErrEOF;
      end_ = n;
    }
  }

 private:
  std::mutex mu_;
  std::shared_ptr<ChildProcess> src_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
};

namespace {

// What a reader task hands to the waiting request: a reply or a read failure. The slot holds
// one result, so the task never blocks even when nobody waits any more.
struct ReplySlot {
  std::mutex mu;
  std::condition_variable ready;
  std::optional<base::Result<std::string>> res;

  void Put(base::Result<std::string> r) {
    {
      std::lock_guard lock(mu);
      res.emplace(std::move(r));
    }
    ready.notify_all();
  }
};

// Reads until a reply line; the core's own lines go to our standard error unchanged.
void ReadReply(const std::shared_ptr<LineReader>& out, const std::shared_ptr<ReplySlot>& slot) {
  for (;;) {
    auto line = out->ReadLine();
    // This is also how a task left behind by a timeout ends, once the killed child's output
    // closes.
    if (!line.ok()) return slot->Put(line.error());
    std::string_view text = *line;
    if (text.size() >= kReplyMarker.size() && text.starts_with(kReplyMarker)) {
      text.remove_prefix(kReplyMarker.size());
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
      return slot->Put(std::string(text));
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace

Process::~Process() { (void)Stop(); }

void Process::SetAssetFolder(std::string folder) {
  std::lock_guard lock(mu_);
  asset_folder_ = std::move(folder);
}

base::Error Process::Start(std::string_view config) {
  std::lock_guard lock(mu_);
  // The old child is stopped before the new configuration is examined, so a bad configuration
  // leaves no core running.
  StopLocked();
  // A newline ends a message in the protocol, so the configuration has to fit on one line.
  OMBRIX_ASSIGN_OR_RETURN(auto compact, CompactJson(config));
  std::vector<std::string> env;
  if (!asset_folder_.empty()) env.push_back(std::string(core::kAssetEnv) + "=" + asset_folder_);
  OMBRIX_ASSIGN_OR_RETURN(auto child, ChildProcess::Start(exe, {"core"}, env));
  cmd_ = std::move(child);
  out_ = std::make_shared<LineReader>(cmd_);
  // Each child gets a new signal; one already fired for an earlier child would make Alive return
  // false.
  done_ = base::Signal();
  // The thread holds its own pointer to the child, so the child object lasts until Wait returns.
  waiter_ = std::thread([c = cmd_, d = done_]() mutable {
    c->Wait();
    d.Fire();
  });

  auto reply = RequestLocked(compact, start_timeout);
  if (!reply.ok()) {
    StopLocked();
    return reply.error();
  }
  if (*reply == "ok") return {};
  StopLocked();
  std::string_view text = *reply;
  // "err bad port" becomes the error "bad port"; a reply without the prefix is passed on whole.
  if (text.starts_with("err ")) text.remove_prefix(4);
  return base::Error::New(std::string(text));
}

base::Error Process::Stop() {
  std::lock_guard lock(mu_);
  StopLocked();
  return {};
}

bool Process::Alive() {
  std::lock_guard lock(mu_);
  return cmd_ != nullptr && !done_.Fired();
}

int64_t Process::Sum(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  if (!cmd_) return 0;
  // The names "a" and "b" go out as "sum a,b".
  auto reply = RequestLocked(fmt::format("sum {}", fmt::join(names, ",")), request_timeout);
  if (!reply.ok()) return 0;
  int64_t total = 0;
  const char* first = reply->data();
  const char* last = first + reply->size();
  auto [end, ec] = std::from_chars(first, last, total);
  // The whole reply must be one number: "12" gives 12, but "12x" or an empty reply gives 0.
  if (ec != std::errc() || end != last || reply->empty()) return 0;
  return total;
}

std::vector<Health> Process::Observation() {
  std::lock_guard lock(mu_);
  if (!cmd_) return {};
  auto reply = RequestLocked("obs", request_timeout);
  if (!reply.ok()) return {};
  return DecodeHealthList(*reply);
}

base::Result<std::string> Process::RequestLocked(std::string_view line,
                                                 std::chrono::milliseconds timeout) {
  if (!cmd_) return ErrNotRunning;
  std::string message(line);
  message.push_back('\n');
  if (base::Error err = cmd_->Write(message); !err.ok()) return base::Error::Wrap("core", err);

  // Shared ownership lets a reader that outlasts the request still store its result somewhere
  // valid.
  auto slot = std::make_shared<ReplySlot>();
  std::thread(ReadReply, out_, slot).detach();

  std::unique_lock lock(slot->mu);
  // The predicate covers both a reply that came before the wait began and a spurious wake-up.
  if (!slot->ready.wait_for(lock, timeout, [&] { return slot->res.has_value(); })) {
    cmd_->Kill();  // its output closes, which ends the reader task
    // cmd_ stays set here. Alive turns false once the waiter thread sees the exit, and the next
    // StopLocked cleans up.
    return ErrNoAnswer;
  }
  base::Result<std::string> res = std::move(*slot->res);
  if (!res.ok()) return base::Error::Wrap("core exited", res.error());
  return res;
}

void Process::StopLocked() {
  if (!cmd_) return;
  cmd_->CloseInput();  // the child stops its core and exits
  // Waits for the signal rather than the child itself, because waiter_ is already waiting for the
  // process.
  if (!done_.WaitFor(stop_grace)) {
    cmd_->Kill();
    done_.Wait();
  }
  // A thread left joinable would end the program when the next Start assigns to waiter_. The join
  // is short, since done_ has fired by now.
  if (waiter_.joinable()) waiter_.join();
  cmd_.reset();
  out_.reset();
}

}  // namespace ombrix::engine
