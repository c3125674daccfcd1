// Who is there: which workspace users have a running program that this one reaches, directly or
// through other members. Nothing of it goes into the document (every write there stays in every
// member's store for ever): each program tells its members, on the links, which users it has live
// evidence of and how old that evidence is, and passes on what it was told. Evidence older than
// the limit counts for nothing, so a program that was killed or cut off drops out everywhere
// within the limit, however many members lie between.
//
// Evidence of a user: a link to its program whose presence frames keep coming (a program that
// never sent one, being older, counts while its link is up), or a member's word with an age. An age only grows
// as it is passed on, so what members tell each other in a ring never keeps a user alive.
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
  std::uint32_t age_ms = 0;  // how long ago the sender had live evidence of the user's program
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
    // Evidence older than this counts for nothing.
    std::chrono::milliseconds limit{20000};
  };

  Presence(std::string self, Config config) : self_(std::move(self)), cfg_(config) {}

  // A link's hellos passed: `user` runs the program at its other end (empty when it did not
  // say); `speaks` when the link may carry presence frames.
  void link_up(std::uint64_t link, const p2p::PublicKey& key, std::string user, bool speaks,
               Clock::time_point now);
  void link_down(std::uint64_t link);
  // What a link said. Replaces what it said before.
  void heard(std::uint64_t link, std::span<const PresenceEntry> entries, Clock::time_point now);

  // The users live now, this program's own left out.
  std::set<std::string> live_users(Clock::time_point now) const;
  // The members whose program is live at the other end of a link.
  std::set<p2p::PublicKey> live_keys(Clock::time_point now) const;
  // When the member's program last gave live evidence over a link; none when never.
  std::optional<Clock::time_point> last_heard(const p2p::PublicKey& key) const;

  struct Due {
    std::vector<std::uint64_t> links;
    std::vector<std::uint8_t> payload;
  };
  // What to tell the links that speak presence now: due when the live users changed since the
  // last time or the interval has passed (or `force`).
  std::optional<Due> due(Clock::time_point now, bool force = false);

 private:
  struct Link {
    p2p::PublicKey key;
    std::string user;
    bool speaks = false;        // it can be sent presence frames
    bool sends = false;         // it has sent one: from then on its silence counts
    Clock::time_point heard{};  // its last frame, or its hello
    bool told_once = false;     // it has been told who is live since it came up
    std::map<std::string, Clock::time_point> told;  // user -> when the evidence was live
  };
  // Each live user with its freshest evidence. Under m_.
  std::map<std::string, Clock::time_point> evidence(Clock::time_point now) const;

  const std::string self_;
  const Config cfg_;
  mutable std::mutex m_;
  std::map<std::uint64_t, Link> links_;
  std::set<std::string> last_sent_;
  Clock::time_point sent_at_{};
};

}  // namespace vesk_ui::replicate
