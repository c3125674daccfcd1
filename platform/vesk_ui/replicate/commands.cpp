/*
 * Implements the command-line member commands against a data directory, printing to the given
 * streams and returning 0 on success or 1 on failure. Whether the program is running is judged by
 * probing the store's lock file; when it is, --address prints the address file it wrote and
 * --peers trusts its connection state. join_workspace starts a Replicator and loops: it applies
 * and saves the state, sends changes, and waits up to 50 ms for a wake. It stops once it holds
 * everything from the member, on a lasting refusal or another early failure, or at the deadline.
 * Every failure after the member is recorded removes it again if it was newly added.
 */
#include "vesk_ui/replicate/commands.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <ostream>

#include "vesk_ui/replicate/printable.hpp"
#include "vesk_ui/replicate/replicator.hpp"
#include "vesk_ui/state/persist.hpp"

namespace vesk_ui::replicate {

namespace fs = std::filesystem;

namespace {

// Whether a program has the data directory open now (it holds the store's lock).
bool program_running(const fs::path& dir) {
  // A missing or unopenable lock file means no program has the directory open.
  int fd = ::open((dir / persist::kLockFileName).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // LOCK_SH only conflicts with an exclusive lock, so a failed attempt means another process holds
  // it exclusively; a lock this call does get is released by the close below.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// Formats in UTC through gmtime_r, so 0 gives "1970-01-01 00:00:00 UTC"; the 23 characters fit the
// 32-byte buffer for four-digit years.
std::string format_time(std::int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Two IPs and a relay entry give "a, b and through a relay"; with neither, the result is "no
// direct address".
std::string addr_list(const p2p::EndpointAddr& addr) {
  std::string out;
  for (const auto& a : addr.ip_addrs()) out += (out.empty() ? "" : ", ") + a.to_string();
  if (out.empty()) out = "no direct address";
  for (const auto& a : addr.addrs)
    if (std::holds_alternative<p2p::RelayAddr>(a)) return out + " and through a relay";
  return out;
}

// The address the running program wrote, when it is this member's.
std::optional<p2p::EndpointAddr> running_address(const fs::path& dir, const HostIdentity& id) {
  // Reads at most 64 KiB; a failed read or no content yields no address.
  auto bytes = persist::read_local_file(dir / kHostAddressFile, 64 * 1024);
  if (!bytes || !*bytes) return std::nullopt;
  auto addr = p2p::EndpointAddr::from_json(std::string((*bytes)->begin(), (*bytes)->end()));
  // A file whose key is not this identity's is ignored, so a leftover from another key is never
  // printed.
  if (!addr || addr->id != id.key.public_key()) return std::nullopt;
  return *addr;
}

std::string no_place_to_dial(const p2p::EndpointAddr& addr) {
  return "the address of member " + addr.id.short_string() +
         " lists no place to reach it (no direct address and no relay); ask for its current "
         "address (--address on that member)";
}

std::string holds_workspace(const fs::path& dir) {
  return "the data directory " + dir.string() +
         " already holds a workspace; join from an empty data directory (set VESK_CHAT_DATA to "
         "a new folder)";
}

}  // namespace

std::optional<std::string> join_refusal(const fs::path& dir, const p2p::EndpointAddr& addr,
                                        std::uint64_t max_store_bytes) {
  // Checked first, since it needs nothing from the directory.
  if (addr.addrs.empty()) return no_place_to_dial(addr);
  // The store as saved, read without opening it: opening would take its lock and rewrite what
  // it keeps beside it.
  auto saved = persist::read_saved_store(dir, max_store_bytes);
  if (!saved) return std::nullopt;  // none, or unreadable: opening it tells
  // A saved store with no bytes holds no workspace.
  if (saved->empty()) return std::nullopt;
  auto doc = persist::load_intact_prefix(*saved);
  // Only a readable prefix with at least one change counts as a workspace; an unreadable one is
  // left for the check after opening.
  if (doc && doc->document.change_count() > 0) return holds_workspace(dir);
  return std::nullopt;
}

int show_address(const fs::path& dir, const CommandIo& io) {
  auto id = load_or_create_host_identity(dir);
  if (!id) {
    io.err << io.program << ": " << printable(id.error()) << "\n";
    return 1;
  }
  // A running program whose address file is missing or belongs to another key falls through to the
  // paths below.
  if (program_running(dir)) {
    if (auto addr = running_address(dir, *id)) {
      io.out << addr->to_json() << "\n";
      return 0;
    }
  }
  // Without a relay, the address is derived from the identity alone and nothing is bound.
  if (!io.relay) {
    io.out << host_address(*id).to_json() << "\n";
    return 0;
  }
  auto ep = bind_host_endpoint(*id, p2p::Router{},
                               {.relay = io.relay, .relay_wait = io.relay_wait});
  if (!ep) {
    io.err << io.program << ": " << printable(ep.error()) << "\n";
    return 1;
  }
  const auto stats = (*ep)->stats();
  io.out << (*ep)->addr().to_json() << "\n";
  // Three outcomes: the relay failed with a reason, it gave no answer within relay_wait, or it
  // worked, in which case the bound address is only temporary.
  if (!stats.relay_ready && !stats.relay_error.empty()) {
    // relay_error starts with the relay's URL.
    io.err << io.program << ": warning: the relay cannot be used (" << printable(stats.relay_error)
           << "); this address has no relay entry\n";
  } else if (!stats.relay_ready) {
    // relay_wait is in milliseconds, so the default 3000 prints as 3 s.
    const auto waited = std::chrono::duration<double>(io.relay_wait).count();
    io.err << io.program << ": warning: the relay gave no relayed address within " << waited
           << " s (" << io.relay->url << ": no answer); this address has no relay entry\n";
  } else {
    io.err << io.program << ": note: the program is not running; its relay entry is renewed at "
           << "start, and members it meets learn the new one. For a first meeting through the "
           << "relay, run --address again while the program runs\n";
  }
  return 0;
}

int add_peer(const fs::path& dir, const p2p::EndpointAddr& addr, const CommandIo& io) {
  auto id = load_or_create_host_identity(dir);
  if (!id) {
    io.err << io.program << ": " << printable(id.error()) << "\n";
    return 1;
  }
  if (addr.id == id->key.public_key()) {
    io.err << io.program << ": that is this member's own address\n";
    return 1;
  }
  auto added = add_member(dir, addr);
  if (!added) {
    io.err << io.program << ": " << printable(added.error()) << "\n";
    return 1;
  }
  // add_member yields true for a new entry and false when an existing entry was replaced.
  io.out << (*added ? "added member " : "updated member ") << addr.id.short_string() << "\n";
  return 0;
}

int remove_peer(const fs::path& dir, const p2p::PublicKey& key, const CommandIo& io) {
  auto removed = remove_member(dir, key);
  if (!removed) {
    io.err << io.program << ": " << printable(removed.error()) << "\n";
    return 1;
  }
  // A successful call that removed nothing means the key was not recorded, which still exits with
  // 1.
  if (!*removed) {
    io.err << io.program << ": no member " << key.short_string() << " is recorded\n";
    return 1;
  }
  io.out << "removed member " << key.short_string() << "\n";
  return 0;
}

int list_peers(const fs::path& dir, const CommandIo& io,
               const std::map<std::string, std::string>& names) {
  auto members = load_members(dir);
  if (!members) {
    io.err << io.program << ": " << printable(members.error()) << "\n";
    return 1;
  }
  if (members->empty()) {
    io.out << "no members; add one with: " << io.program << " --add-peer ADDRESS\n";
    return 0;
  }
  // "connected" is shown only while the program runs; otherwise the stored flag may be stale, so
  // last_seen is printed instead.
  const bool running = program_running(dir);
  const StatusMap status = load_status(dir);
  for (const auto& m : *members) {
    // The short key first: it is what the log and the other commands name a member by.
    auto it = status.find(m.addr.id);
    std::string who = "(name not known)";
    if (it != status.end() && !it->second.user.empty()) {
      auto name = names.find(it->second.user);
      // A user id that maps to a non-empty name shows that name; otherwise the raw user id is
      // shown.
      who = name != names.end() && !name->second.empty() ? name->second : it->second.user;
    }
    // The name is the document's and the user id and note the member's word: any member may
    // have written them.
    std::string line = m.addr.id.short_string() + "  " + who + "  " + m.addr.to_json() + "  ";
    // No status entry, or an entry that is not connected and has last_seen 0, counts as never
    // connected.
    if (it == status.end() || (!it->second.connected && it->second.last_seen == 0)) {
      line += "never connected";
    } else if (it->second.connected && running) {
      line += "connected";
    } else {
      line += "last seen " + format_time(it->second.last_seen);
    }
    if (it != status.end() && !it->second.note.empty()) line += "  (" + it->second.note + ")";
    io.out << printable(line) << "\n";
  }
  return 0;
}

// How long a refusal must last before --join gives up on it (the member's program rereads its
// member list four times a second, and a refused dial is tried again after half a second).
constexpr auto kRefusalHolds = std::chrono::milliseconds(900);

int join_workspace(const fs::path& dir, const p2p::EndpointAddr& addr, state::State& state,
                   const CommandIo& io, std::chrono::milliseconds timeout) {
  auto fail = [&](const std::string& message) {
    // Close reasons and relay errors are the other side's words.
    io.err << io.program << ": " << printable(message) << "\n";
    return 1;
  };
  automerge::Document& doc = state.document();
  // The same checks as join_refusal, repeated here against the opened state.
  if (addr.addrs.empty()) return fail(no_place_to_dial(addr));
  if (doc.change_count() > 0) return fail(holds_workspace(dir));
  auto id = load_or_create_host_identity(dir);
  if (!id) return fail(id.error());
  if (addr.id == id->key.public_key()) return fail("that is this member's own address");
  auto added = add_member(dir, addr);
  if (!added) return fail(added.error());
  // A join that fails leaves the member list as it was.
  auto undo = [&] {
    // Only an entry this join created is removed; an entry that was merely updated keeps its new
    // address.
    if (*added) (void)remove_member(dir, addr.id);
  };

  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  ReplicatorConfig cfg;
  cfg.data_dir = dir;
  cfg.identity = *id;
  cfg.relay = io.relay;
  cfg.user = io.user;
  // Runs on replicator threads, so the flag is set under the mutex the loop waits on.
  cfg.wake = [&] {
    std::lock_guard lock(m);
    woken = true;
    cv.notify_one();
  };
  auto rep = Replicator::start(std::move(cfg));
  if (!rep) {
    undo();
    return fail(rep.error());
  }
  io.err << "joining member " << addr.id.short_string() << " at " << addr_list(addr) << "...\n";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool connected = false;
  // A refusal counts once it has lasted past the next dial: the member may have added this one a
  // moment ago, before its program read the member list again.
  constexpr auto kNotRefused = std::chrono::steady_clock::time_point::max();
  auto refused_since = kNotRefused;
  while (true) {
    // Applying and saving each round means fetched changes reach disk before any later failure
    // returns.
    if (auto r = apply_and_save(**rep, state); !r) {
      rep->reset();
      undo();
      return fail("saving the document failed: " + r.error());
    }
    (*rep)->send_changes(doc);
    for (const auto& p : (*rep)->peers()) {
      if (p.key != addr.id) continue;
      // The "connected" line is printed once, at the first round that sees the member connected.
      if (p.connected && !connected) io.err << "connected; fetching the workspace...\n";
      connected = connected || p.connected;
    }
    // This is the only successful exit from the loop.
    if ((*rep)->has_everything_from(addr.id, doc)) break;
    // What can be told before the wait is over is told at once.
    if (!connected) {
      auto close = (*rep)->last_close(addr.id);
      const auto stats = (*rep)->endpoint_stats();
      const auto own = (*rep)->address().to_json();
      std::optional<std::string> now;
      const bool refused = close && close->reason == p2p::CloseInfo::Reason::HandshakeFailed &&
                           close->detail == p2p::kRefusedByPeer;
      const auto at = std::chrono::steady_clock::now();
      // Any round without a refusal resets the clock, so a refusal first seen at t is reported
      // only if it persists through t+900 ms.
      if (!refused) refused_since = kNotRefused;
      else if (refused_since == kNotRefused) refused_since = at;
      if (refused && at - refused_since >= kRefusalHolds)
        now = "that member has not added you: ask them to run " + std::string(io.program) +
              " --add-peer '" + own + "' and then join again";
      else if (close && close->reason == p2p::CloseInfo::Reason::Timeout && !io.relay)
        now = "no program answered at " + addr_list(addr) +
              ": check that the member's program is running and that the address is its "
              "current one (" + std::string(io.program) + " --address on that member)";
      else if (io.relay && !stats.relay_ready && !stats.relay_error.empty())
        now = "the relay cannot be used: " + stats.relay_error;  // it names the URL
      if (now) {
        rep->reset();
        undo();
        return fail("could not join the workspace of member " + addr.id.short_string() + ": " +
                    *now);
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      auto close = (*rep)->last_close(addr.id);
      const auto own = (*rep)->address().to_json();
      const auto stats = (*rep)->endpoint_stats();
      // The replicator is stopped before the member list is restored, matching the order in every
      // other failure path.
      rep->reset();
      undo();
      std::string why = close && !close->detail.empty() ? " (" + close->detail + ")" : "";
      if (io.relay && !stats.relay_ready)
        why += "; the relay could not be used: " +
               (stats.relay_error.empty() ? io.relay->url + ": no answer" : stats.relay_error);
      return fail("could not fetch the workspace of member " + addr.id.short_string() + " at " +
                  addr_list(addr) + why +
                  ". Check that its program is running and that it added this member "
                  "with: " + std::string(io.program) + " --add-peer '" + own + "'");
    }
    std::unique_lock lock(m);
    // The 50 ms cap keeps the deadline and refusal checks running even when nothing wakes the
    // loop.
    cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return woken; });
    woken = false;
  }
  // The replicator is stopped before the final flush and compaction.
  rep->reset();
  if (auto r = state.flush_and_compact(); !r) return fail("saving the document failed: " + r.error());
  // "change" is singular only for exactly one change.
  io.err << "joined: " << doc.change_count() << (doc.change_count() == 1 ? " change" : " changes")
         << " fetched; start the program to open "
         << "the workspace\n";
  return 0;
}

}  // namespace vesk_ui::replicate
