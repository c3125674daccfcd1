// The message maps of one channel's list as last seen, kept in step with the document, so that a
// cache over the list learns which of its entries are new, gone or moved without reading the
// messages themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "doc/changes.hpp"

namespace chat {

// Room for what a list read in full will grow by, so that the first messages added after it do
// not move the whole list (which costs milliseconds at ten thousand messages).
inline std::size_t with_room_to_grow(std::size_t n) { return n + n / 8 + 64; }

// The messages in the lists of these channels under `messages` (a channel without a list: none).
std::size_t doc_list_lengths(const Document& doc, const std::optional<ObjId>& messages,
                             std::span<const std::string> channels);

// The clock of a first reading spread over turns. With no more than `whole_up_to` messages left,
// everything is read at once; otherwise the reading stops at `deadline`, once a message has been
// read (so that every turn gets somewhere), looking at the clock every few messages.
class ReadSlice {
 public:
  using Clock = std::chrono::steady_clock;
  ReadSlice(std::size_t left, std::size_t whole_up_to, Clock::time_point deadline)
      : whole_(left <= whole_up_to), deadline_(deadline) {}
  // Before the next message.
  bool over() const { return !whole_ && read_ > 0 && read_ % 32 == 0 && Clock::now() >= deadline_; }
  // Before a new list, which costs a read of its own.
  bool over_before_list() const { return !whole_ && read_ > 0 && Clock::now() >= deadline_; }
  void count() { ++read_; }

 private:
  bool whole_;
  Clock::time_point deadline_;
  std::size_t read_ = 0;
};

class TrackedList {
 public:
  // How the maps of the list changed in one step.
  struct Edit {
    enum class Kind { None, Appended, Rebuilt };
    Kind kind = Kind::None;
    // Appended: the maps from this position on are new; the ones before stay as they were.
    std::size_t first_new = 0;
    // Rebuilt: for each map now in the list, its position before, or none when it is new.
    std::vector<std::optional<std::size_t>> from_old;
    // Rebuilt: the maps no longer in the list, with their positions before.
    std::vector<std::pair<std::size_t, ObjId>> gone;
  };

  // Reads every element of `list` (none: the channel has no list).
  Edit reset(const Document& doc, std::optional<ObjId> list);
  // Brings the maps in step after the list object itself changed. `touched` are the message maps
  // of this channel that received changes, new ones among them.
  Edit resync(const Document& doc, std::span<const TouchedMessage> touched);

  const std::optional<ObjId>& list() const { return list_; }
  // The map elements in list order (elements that are not maps are skipped).
  const std::vector<ObjId>& maps() const { return maps_; }
  std::optional<std::size_t> position_of(const ObjId& map) const;

 private:
  bool try_append(const Document& doc, std::span<const TouchedMessage> touched, Edit& edit);

  std::optional<ObjId> list_;
  std::vector<ObjId> maps_;
  std::size_t length_ = 0;  // every element of the list, maps or not
  std::optional<std::size_t> last_map_at_;  // the list index of maps_.back()
  std::unordered_map<ObjId, std::size_t, ObjIdHash> position_;
};

}  // namespace chat
