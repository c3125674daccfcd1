// The message maps of one channel's list as last seen, kept in step with the document, so that a
// cache over the list learns which of its entries are new, gone or moved without reading the
// messages themselves.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "doc/changes.hpp"

namespace chat {

// Room for what a list read in full will grow by, so that the first messages added after it do
// not move the whole list (which costs milliseconds at ten thousand messages).
inline std::size_t with_room_to_grow(std::size_t n) { return n + n / 8 + 64; }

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
