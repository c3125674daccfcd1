#include "vesk_ui/replicate/blob_transfer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "vesk_ui/replicate/wire.hpp"

namespace vesk_ui::replicate {

namespace bs = norra::blobstore;
using p2p::PublicKey;
using p2p::StreamId;
using Clock = std::chrono::steady_clock;

namespace {

// One piece of content per frame: small enough that the stream interleaves well, large enough
// that the framing costs nothing.
constexpr std::size_t kDataChunk = 64 * 1024;
constexpr std::size_t kMaxBlobFrame = kDataChunk + 64;
// What a member may have sent us unacknowledged on its blob stream: enough to fill a LAN path.
constexpr std::size_t kServeWindow = 4u << 20;
// What one transfer may hold in memory, read but not yet written by the worker.
constexpr std::size_t kSinkBudget = 4u << 20;
// Requests a member may have waiting; an honest one asks for one content at a time.
constexpr std::size_t kMaxAsked = 16;
// A member that did not send a content is asked again after this (doubling, up to the max): it
// may have fetched it meanwhile.
constexpr std::chrono::milliseconds kAskAgainFirst{500};
constexpr std::chrono::milliseconds kAskAgainMax{30000};
// What TestServing::ExtraBytes adds to a content.
constexpr std::uint64_t kTestExtra = 1024;

std::vector<std::uint8_t> id_bytes(std::string_view id) {
  std::vector<std::uint8_t> out(32);
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < 32; ++i)
    out[i] = std::uint8_t(digit(id[2 * i]) << 4 | digit(id[2 * i + 1]));
  return out;
}

std::string id_text(std::span<const std::uint8_t> bytes) {
  return bs::blob_id_of_digest(bytes.first<32>());
}

std::vector<std::uint8_t> have_payload(std::string_view id, std::uint64_t size) {
  auto out = id_bytes(id);
  for (int i = 0; i < 8; ++i) out.push_back(std::uint8_t(size >> (8 * i)));
  return out;
}

// Drains a stream nobody reads, so it does not hold the connection's flow-control window.
void drain(p2p::Connection& c, StreamId stream, std::span<std::uint8_t> buf) {
  while (c.read(stream, buf) > 0) {
  }
}

// Runs tasks one after another on its own thread.
class Worker {
 public:
  Worker() : thread_([this] { run(); }) {}
  ~Worker() { stop(); }
  // False (and the task is dropped) once stopped.
  bool push(std::function<void()> task) {
    {
      std::lock_guard lock(m_);
      if (stopping_) return false;
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
    return true;
  }
  void stop() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    tasks_.clear();
  }

 private:
  void run() {
    std::unique_lock lock(m_);
    while (true) {
      cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

// A content on its way into the store, shared by the loop thread and the worker.
struct Incoming {
  std::unique_ptr<bs::BlobWriter> writer;  // the worker's once created
  std::atomic<std::size_t> queued{0};      // handed to the worker, not written yet
  std::atomic<bool> failed{false};         // a write failed
  std::atomic<bool> resume_wanted{false};  // reading stopped for it; resume once it drained
};

}  // namespace

struct BlobTransfer::Impl {
  BlobTransferConfig cfg;
  Worker worker;
  std::atomic<bool> stopped{false};
  // Loop thread: what a stream is read into. Kept, since a stream is readable once per packet
  // or so and a buffer made each time would be cleared each time.
  std::vector<std::uint8_t> read_buf = std::vector<std::uint8_t>(kDataChunk);

  // ---- under m ----
  std::mutex m;
  std::vector<SharedBlob> shared_list;
  std::uint64_t shared_revision = 0;

  // ---- loop thread ----
  std::vector<SharedBlob> shared;                 // the program's list as last taken
  std::unordered_set<std::string> shared_ids;
  std::uint64_t taken_revision = 0;
  std::unordered_set<std::string> held;           // known to be in the store
  std::set<std::string> in_flight;                // asked of some member right now
  std::map<std::string, bs::BlobState> limited;   // over the store's limits: not fetched
  std::map<PublicKey, std::set<std::string>> refused_from;  // sent wrong content: not asked again
  std::set<PublicKey> logged;

  struct Fetch {
    std::string id;
    std::uint64_t limit = 0;  // the most bytes the reference allows (0: the store's limit)
    bool answered = false;
    bool committing = false;
    std::uint64_t size = 0, got = 0;
    std::shared_ptr<Incoming> in;
  };
  struct Serve {
    std::string id;
    std::unique_ptr<bs::BlobReader> reader;
    std::uint64_t size = 0, sent = 0;
  };
  struct Lack {
    Clock::time_point again;
    std::chrono::milliseconds wait{0};
  };
  struct Link {
    std::weak_ptr<p2p::Connection> conn;
    PublicKey key;
    StreamId out = -1;
    StreamId in = -1;
    FrameReader reader{kMaxBlobFrame, true};
    bool paused = false;
    bool agreed = false;  // the sync's hellos passed: the member shares this workspace
    bool bad = false;         // being disconnected: nothing more is taken from it
    bool discarding = false;  // a content was cancelled: its data is dropped until the next answer
    std::optional<Fetch> fetch;
    std::map<std::string, Lack> lacks;
    std::deque<std::string> asked;
    std::optional<Serve> serving;
  };
  std::map<std::uint64_t, Link> links;

  explicit Impl(BlobTransferConfig c) : cfg(std::move(c)) {}

  void post(std::function<void()> fn) {
    if (!stopped) cfg.post(std::move(fn));
  }
  void wake() {
    if (cfg.wake) cfg.wake();
  }

  void take_shared() {
    std::lock_guard lock(m);
    if (shared_revision == taken_revision) return;
    taken_revision = shared_revision;
    shared = shared_list;
    shared_ids.clear();
    for (const auto& b : shared) shared_ids.insert(b.id);
    // A fuller store may have room now that the list changed; the size limit stays.
    std::erase_if(limited, [&](const auto& entry) {
      if (entry.second != bs::BlobState::StoreFull) return false;
      cfg.store->set_remote_state(entry.first, std::nullopt);
      return true;
    });
  }

  void write_frame(Link& l, FrameKind kind, std::span<const std::uint8_t> payload) {
    if (auto c = l.conn.lock(); c && c->is_open() && l.out >= 0)
      c->write(l.out, encode_frame(kind, payload));
  }

  void misbehaved(std::uint64_t link, Link& l, const std::string& why) {
    if (l.bad) return;
    l.bad = true;
    // Not asked for it again: connected again, it would only do the same.
    if (l.fetch) refused_from[l.key].insert(l.fetch->id);
    if (logged.insert(l.key).second)
      spdlog::warn("member {} sent an attachment's content wrongly ({}); disconnected",
                   l.key.short_string(), why);
    cfg.disconnect(link);
  }

  // Ends the link's fetch without a content: its partial file goes.
  void end_fetch(Link& l) {
    if (!l.fetch) return;
    const std::string id = l.fetch->id;
    if (auto in = std::move(l.fetch->in)) {
      // The writer is dropped on the worker, after the writes queued before it.
      if (!worker.push([in] { in->writer.reset(); })) in->writer.reset();
    }
    l.fetch.reset();
    in_flight.erase(id);
    if (!limited.count(id)) cfg.store->set_remote_state(id, std::nullopt);
    wake();
  }

  void lacked(Link& l, const std::string& id) {
    Lack& lack = l.lacks[id];
    lack.wait = lack.wait.count() == 0 ? kAskAgainFirst : std::min(kAskAgainMax, lack.wait * 2);
    lack.again = Clock::now() + lack.wait;
  }

  bool is_held(const std::string& id) {
    if (held.count(id)) return true;
    if (cfg.store->state(id) != bs::BlobState::Ready) return false;
    held.insert(id);
    return true;
  }

  void schedule() {
    if (stopped) return;
    take_shared();
    const auto now = Clock::now();
    for (auto& [link, l] : links) {
      if (l.bad || !l.agreed || l.out < 0 || l.fetch) continue;
      auto refused = refused_from.find(l.key);
      for (const auto& b : shared) {
        if (!bs::is_blob_id(b.id) || in_flight.count(b.id) || limited.count(b.id) ||
            is_held(b.id))
          continue;
        if (refused != refused_from.end() && refused->second.count(b.id)) continue;
        if (auto it = l.lacks.find(b.id); it != l.lacks.end() && now < it->second.again) continue;
        if (b.size > 0) {
          if (auto over = cfg.store->room_for(b.size)) {
            note_limit(b.id, *over);
            continue;
          }
        }
        l.fetch.emplace();
        l.fetch->id = b.id;
        l.fetch->limit = b.size;
        in_flight.insert(b.id);
        cfg.store->set_remote_state(b.id, bs::BlobState::Fetching);
        write_frame(l, FrameKind::BlobWant, id_bytes(b.id));
        wake();
        break;
      }
    }
  }

  void note_limit(const std::string& id, bs::BeginError why) {
    const auto state =
        why == bs::BeginError::TooLarge ? bs::BlobState::TooLarge : bs::BlobState::StoreFull;
    limited[id] = state;
    cfg.store->set_remote_state(id, state);
    wake();
  }

  // ---- fetching ----

  void on_have(std::uint64_t link, Link& l, std::span<const std::uint8_t> p) {
    l.discarding = false;
    if (p.size() != 40) return misbehaved(link, l, "a malformed answer");
    const std::string id = id_text(p);
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size |= std::uint64_t(p[32 + i]) << (8 * i);
    if (!l.fetch || l.fetch->answered || l.fetch->id != id)
      return misbehaved(link, l, "content that was not asked for");
    if (l.fetch->limit > 0 && size > l.fetch->limit)
      return misbehaved(link, l, "more bytes than the attachment holds");
    auto writer = cfg.store->begin_put(id, size);
    if (!writer) {
      write_frame(l, FrameKind::BlobCancel, id_bytes(id));
      l.discarding = true;
      if (writer.error() == bs::BeginError::Failed) {
        lacked(l, id);
      } else {
        note_limit(id, writer.error());
      }
      end_fetch(l);
      return schedule();
    }
    l.fetch->answered = true;
    l.fetch->size = size;
    l.fetch->in = std::make_shared<Incoming>();
    l.fetch->in->writer = std::move(*writer);
    if (size == 0) commit(link, l);
  }

  void on_none(std::uint64_t link, Link& l, std::span<const std::uint8_t> p) {
    l.discarding = false;
    if (p.size() != 32) return misbehaved(link, l, "a malformed answer");
    const std::string id = id_text(p);
    if (!l.fetch || l.fetch->answered || l.fetch->id != id)
      return misbehaved(link, l, "an answer to nothing asked");
    lacked(l, id);
    end_fetch(l);
    schedule();
  }

  void on_data(std::uint64_t link, Link& l, std::vector<std::uint8_t>&& data) {
    if (l.discarding) return;
    if (!l.fetch || !l.fetch->answered || l.fetch->committing)
      return misbehaved(link, l, "more bytes than it announced");
    Fetch& f = *l.fetch;
    if (data.size() > f.size - f.got) return misbehaved(link, l, "more bytes than it announced");
    f.got += data.size();
    const std::size_t n = data.size();
    f.in->queued += n;
    auto in = f.in;
    worker.push([this, in, link, data = std::move(data), n] {
      if (!in->failed && in->writer && !in->writer->write(data)) in->failed = true;
      if (in->queued.fetch_sub(n) - n <= kSinkBudget / 2 && in->resume_wanted.exchange(false))
        post([this, link] { resume(link); });
    });
    if (f.got == f.size) commit(link, l);
  }

  void commit(std::uint64_t link, Link& l) {
    Fetch& f = *l.fetch;
    f.committing = true;
    auto in = f.in;
    worker.push([this, in, link, key = l.key, id = f.id] {
      std::expected<void, std::string> done =
          in->failed || !in->writer ? std::unexpected(std::string("could not write the content"))
                                    : in->writer->commit();
      const bool mismatch = !done && done.error() == "the content does not match its id";
      in->writer.reset();
      post([this, link, key, id, ok = bool(done), mismatch] {
        committed(link, key, id, ok, mismatch);
      });
    });
  }

  // The worker checked and kept (or refused) a whole content.
  void committed(std::uint64_t link, const PublicKey& key, const std::string& id, bool ok,
                 bool mismatch) {
    auto it = links.find(link);
    if (it != links.end() && it->second.fetch && it->second.fetch->id == id) {
      it->second.fetch->in.reset();
      it->second.fetch.reset();
    }
    in_flight.erase(id);
    if (ok) {
      held.insert(id);
      cfg.store->set_remote_state(id, std::nullopt);
    } else {
      cfg.store->set_remote_state(id, std::nullopt);
      if (mismatch) {
        refused_from[key].insert(id);
        if (it != links.end()) misbehaved(link, it->second, "bytes that are not the content asked for");
      } else if (it != links.end()) {
        lacked(it->second, id);
      }
    }
    wake();
    schedule();
  }

  void resume(std::uint64_t link) {
    auto it = links.find(link);
    if (it == links.end() || !it->second.paused) return;
    it->second.paused = false;
    if (auto c = it->second.conn.lock(); c && it->second.in >= 0) on_readable(*c, link, it->second.in);
  }

  // ---- serving ----

  void on_want(std::uint64_t link, Link& l, std::span<const std::uint8_t> p) {
    if (p.size() != 32) return misbehaved(link, l, "a malformed request");
    if (l.asked.size() >= kMaxAsked) return misbehaved(link, l, "too many requests at once");
    l.asked.push_back(id_text(p));
  }

  void on_cancel(Link& l, std::span<const std::uint8_t> p) {
    if (p.size() != 32) return;
    const std::string id = id_text(p);
    if (l.serving && l.serving->id == id) {
      l.serving.reset();
      return;
    }
    if (auto it = std::find(l.asked.begin(), l.asked.end(), id); it != l.asked.end())
      l.asked.erase(it);
  }

  void serve(p2p::Connection& c, Link& l) {
    if (l.out < 0 || !l.agreed || !c.is_open()) return;
    std::vector<std::uint8_t> chunk;
    while (c.buffered(l.out) < kServeWindow) {
      if (!l.serving) {
        if (l.asked.empty()) return;
        std::string id = std::move(l.asked.front());
        l.asked.pop_front();
        take_shared();
        // Only what this workspace refers to: the store also holds other workspaces' files.
        std::unique_ptr<bs::BlobReader> reader;
        if (shared_ids.count(id)) reader = cfg.store->open(id);
        if (!reader) {
          write_frame(l, FrameKind::BlobNone, id_bytes(id));
          continue;
        }
        std::uint64_t size = reader->size();
        if (cfg.test_serving == TestServing::ExtraBytes) size += kTestExtra;
        write_frame(l, FrameKind::BlobHave, have_payload(id, size));
        l.serving = Serve{std::move(id), std::move(reader), size, 0};
      }
      Serve& s = *l.serving;
      if (s.sent == s.size) {
        l.serving.reset();
        continue;
      }
      if (cfg.test_serving == TestServing::StallHalfway && s.sent >= s.size / 2) return;
      chunk.resize(std::min<std::uint64_t>(kDataChunk, s.size - s.sent));
      std::expected<std::size_t, std::string> n = s.reader->read(s.sent, chunk);
      if (cfg.test_serving == TestServing::ExtraBytes && s.sent >= s.reader->size()) {
        std::fill(chunk.begin(), chunk.end(), 0x5a);
        n = chunk.size();
      }
      if (!n || *n == 0) {
        // The file went or shrank: the member gets less than announced and asks elsewhere
        // once this connection ends; nothing wrong is ever kept there.
        spdlog::warn("a shared content could not be read to send it ({})", s.id.substr(0, 12));
        c.close(0, "content unreadable");
        return;
      }
      chunk.resize(*n);
      if (cfg.test_serving == TestServing::WrongBytes && s.sent <= s.size / 2 &&
          s.size / 2 < s.sent + *n)
        chunk[s.size / 2 - s.sent] ^= 0xff;
      s.sent += *n;
      write_frame(l, FrameKind::BlobData, chunk);
    }
  }

  // ---- frames ----

  void on_readable(p2p::Connection& c, std::uint64_t link, StreamId stream) {
    auto it = links.find(link);
    if (it == links.end() || it->second.bad) return drain(c, stream, read_buf);
    Link& l = it->second;
    if (l.in >= 0 && l.in != stream) return drain(c, stream, read_buf);  // a third stream: not ours
    l.in = stream;
    if (l.paused) return;
    std::vector<std::uint8_t>& buf = read_buf;
    bool asked = false;
    while (!l.bad) {
      if (l.fetch && l.fetch->in && l.fetch->in->queued >= kSinkBudget) {
        // The worker is behind: the stream's flow control holds the member back meanwhile.
        l.paused = true;
        l.fetch->in->resume_wanted = true;
        if (l.fetch->in->queued < kSinkBudget / 2 && l.fetch->in->resume_wanted.exchange(false))
          l.paused = false;  // drained meanwhile
        else
          break;
      }
      const std::size_t n = c.read(stream, buf);
      if (n == 0) break;
      l.reader.feed(std::span(buf.data(), n));
      while (!l.bad) {
        auto f = l.reader.next();
        if (!f) {
          misbehaved(link, l, f.error());
          break;
        }
        if (!*f) break;
        auto& frame = **f;
        switch (frame.kind) {
          case FrameKind::BlobWant:
            on_want(link, l, frame.payload);
            asked = true;
            break;
          case FrameKind::BlobCancel:
            on_cancel(l, frame.payload);
            asked = true;
            break;
          case FrameKind::BlobHave:
            on_have(link, l, frame.payload);
            break;
          case FrameKind::BlobNone:
            on_none(link, l, frame.payload);
            break;
          case FrameKind::BlobData:
            on_data(link, l, std::move(frame.payload));
            break;
          default:
            misbehaved(link, l, "a sync frame on the content stream");
            break;
        }
      }
    }
    if (asked && !l.bad) serve(c, l);
  }
};

BlobTransfer::BlobTransfer(BlobTransferConfig config)
    : impl_(std::make_unique<Impl>(std::move(config))) {}

BlobTransfer::~BlobTransfer() {
  stop();
}

void BlobTransfer::stop() {
  impl_->stopped = true;
  impl_->worker.stop();
}

void BlobTransfer::set_shared(std::vector<SharedBlob> blobs) {
  {
    std::lock_guard lock(impl_->m);
    if (blobs == impl_->shared_list) return;
    impl_->shared_list = std::move(blobs);
    ++impl_->shared_revision;
  }
  Impl* im = impl_.get();
  im->post([im] { im->schedule(); });
}

void BlobTransfer::link_up(p2p::Connection& c, std::uint64_t link, const PublicKey& key) {
  auto out = c.open_uni();
  if (!out) return;  // a program that allows one stream: no contents with it
  Impl::Link l;
  l.conn = c.weak();
  l.key = key;
  l.out = *out;
  impl_->links.insert_or_assign(link, std::move(l));
  impl_->schedule();
}

void BlobTransfer::link_down(std::uint64_t link) {
  auto it = impl_->links.find(link);
  if (it == impl_->links.end()) return;
  // A content under way is dropped unless it is being checked; the next member is asked.
  if (it->second.fetch && !it->second.fetch->committing) impl_->end_fetch(it->second);
  impl_->links.erase(it);
  impl_->schedule();
}

void BlobTransfer::agreed(std::uint64_t link) {
  auto it = impl_->links.find(link);
  if (it == impl_->links.end() || it->second.agreed) return;
  it->second.agreed = true;
  if (auto c = it->second.conn.lock()) impl_->serve(*c, it->second);
  impl_->schedule();
}

void BlobTransfer::on_readable(p2p::Connection& c, std::uint64_t link, StreamId stream) {
  impl_->on_readable(c, link, stream);
}

void BlobTransfer::on_writable(p2p::Connection& c, std::uint64_t link, StreamId stream) {
  auto it = impl_->links.find(link);
  if (it == impl_->links.end() || it->second.out != stream || it->second.bad) return;
  impl_->serve(c, it->second);
}

void BlobTransfer::schedule() {
  impl_->schedule();
}

}  // namespace vesk_ui::replicate
