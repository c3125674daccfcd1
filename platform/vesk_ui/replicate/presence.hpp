// Who is there: which workspace users have a running program that this one reaches, directly or
// through other members. Nothing of it goes into the document (every write there stays in every
// member's store for ever): each program tells its members, on the links, which users it has live
// word of, and passes on what it was told.
//
// Each program counts up as it speaks (a count within a run of the program); a user's word is
// fresh while its count keeps rising, so a word that members pass around among themselves never
// keeps a user alive: only the user's own program makes the count rise. A user counts as live
// while its word is fresh within the limit and a live link still lists it: a program that ends in
// order drops out at once, one that was killed or cut off within the limit. A program too old to
// speak presence counts for as long as its link is up.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "p2p/key.hpp"

namespace vesk_ui::replicate {

// At most this many users in one presence frame; more are left out (the freshest go first).
inline constexpr std::size_t kMaxPresenceEntries = 1024;

struct PresenceEntry {
  std::string user;
  std::uint64_t run = 0;    // the run of the user's program that spoke
  std::uint64_t count = 0;  // how far that run had counted
  friend bool operator==(const PresenceEntry&, const PresenceEntry&) = default;
};

std::vector<std::uint8_t> encode_presence(std::span<const PresenceEntry> entries);
std::expected<std::vector<PresenceEntry>, std::string> decode_presence(
    std::span<const std::uint8_t> bytes);

class Presence {
 public:
  using Clock = std::chrono::steady_clock;
  struct Config {
    // How often each link is told, besides at once whenever the live users change.
    std::chrono::milliseconds interval{4000};
    // A word whose count has not risen for this long counts for nothing.
    std::chrono::milliseconds limit{20000};
  };

  Presence(std::string self, Config config);

  // A link's hellos passed: `user` runs the program at its other end (empty when it did not
  // say); `speaks` when the link may carry presence frames.
  void link_up(std::uint64_t link, const p2p::PublicKey& key, std::string user, bool speaks,
               Clock::time_point now);
  void link_down(std::uint64_t link);
  // Bytes came in on the link (any thread): it is not silent, whatever waits to be read.
  void touch(std::uint64_t link, Clock::time_point now);
  // What a link said. Replaces what it said before.
  void heard(std::uint64_t link, std::span<const PresenceEntry> entries, Clock::time_point now);

  // The users live now, this program's own left out.
  std::set<std::string> live_users(Clock::time_point now) const;
  // The members whose program is live at the other end of a link.
  std::set<p2p::PublicKey> live_keys(Clock::time_point now) const;
  // When the member's program last gave live evidence over a link; none when never.
  std::optional<Clock::time_point> last_heard(const p2p::PublicKey& key) const;

  // Links whose program spoke presence and has been silent for the limit: whatever the
  // connection says, nothing comes through them.
  std::vector<std::uint64_t> silent_links(Clock::time_point now) const;

  struct Due {
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> sends;  // link, payload
  };
  // What to tell the links that speak presence now: due when the live users changed since the
  // last time or the interval has passed (or `force`).
  std::optional<Due> due(Clock::time_point now, bool force = false);

 private:
  struct Link {
    p2p::PublicKey key;
    std::string user;
    bool speaks = false;        // its revision carries presence: its silence counts
    Clock::time_point heard{};  // when bytes last came in on it, or its hello
    bool told_once = false;     // it has been told who is live since it came up
    std::set<std::string> lists;  // the users its last frame named
  };
  // The freshest word of a user: its run and count, and when the count last rose here.
  struct Word {
    std::uint64_t run = 0, count = 0;
    Clock::time_point rose{};
    std::vector<std::uint64_t> retired;  // earlier runs: their late echoes are not news
  };
  // Each live user with the word to pass on, leaving out what only `except` says (0: none).
  // Under m_.
  std::map<std::string, PresenceEntry> live_entries(Clock::time_point now,
                                                    std::uint64_t except) const;

  const std::string self_;
  const Config cfg_;
  mutable std::mutex m_;
  const std::uint64_t run_;
  std::uint64_t count_ = 0;
  std::map<std::uint64_t, Link> links_;
  std::map<std::string, Word> words_;
  std::set<std::string> last_sent_;
  Clock::time_point sent_at_{};
};

}  // namespace vesk_ui::replicate
