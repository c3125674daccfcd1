/*
 * Keeps a TrackedList's snapshot of one channel's message maps in step with the document. reset
 * reads the whole list and matches each map to its old position. resync first tries the append
 * path and otherwise resets on the same list object. maps_, position_, length_ and last_map_at_
 * are replaced together, so position_ always indexes maps_. doc_list_lengths sums the raw lengths
 * of several channels' lists.
 */
#include "doc/tracked_list.hpp"

#include <utility>

namespace chat {

std::size_t doc_list_lengths(const Document& doc, const std::optional<ObjId>& messages,
                             std::span<const std::string> channels) {
  std::size_t n = 0;
  // Without a "messages" map the total is 0.
  if (!messages) return n;
  for (const std::string& channel : channels)
    if (auto list = get_list(doc, *messages, channel)) n += doc.length(*list);
  return n;
}

TrackedList::Edit TrackedList::reset(const Document& doc, std::optional<ObjId> list) {
  Edit edit;
  edit.kind = Edit::Kind::Rebuilt;
  // Old positions are reused only when the old and new lists are both present and are the same
  // object. A different or absent list makes every map new.
  const bool same_list = list_ && list && *list_ == *list;
  std::vector<ObjId> maps;
  std::size_t length = 0;
  std::optional<std::size_t> last_at;
  if (list) {
    length = doc.length(*list);
    maps.reserve(with_room_to_grow(length));
    // Elements that are not maps are skipped but still counted in length. For [map, text, map],
    // maps holds 2 entries, length is 3 and last_at is 2.
    for (std::size_t i = 0; i < length; ++i) {
      auto map = get_map_at(doc, *list, i);
      if (!map) continue;
      maps.push_back(std::move(*map));
      last_at = i;
    }
  }
  std::unordered_map<ObjId, std::size_t, ObjIdHash> position;
  position.reserve(with_room_to_grow(maps.size()));
  edit.from_old.reserve(maps.size());
  // Marks the old positions still present. The unmarked ones go to edit.gone with their old index;
  // moving them out is harmless because maps_ is replaced below.
  std::vector<bool> kept(maps_.size(), false);
  for (std::size_t i = 0; i < maps.size(); ++i) {
    // Maps of another list object are other objects.
    std::optional<std::size_t> old;
    if (same_list) old = position_of(maps[i]);
    if (old) kept[*old] = true;
    edit.from_old.push_back(old);
    position.emplace(maps[i], i);
  }
  for (std::size_t i = 0; i < maps_.size(); ++i)
    if (!kept[i]) edit.gone.emplace_back(i, std::move(maps_[i]));
  list_ = std::move(list);
  maps_ = std::move(maps);
  length_ = length;
  last_map_at_ = last_at;
  position_ = std::move(position);
  return edit;
}

// The common case, a message or a few added at the end, without walking the list: the new maps
// must be exactly the elements after the old end, and the old last map must still be where it
// was. Anything else is read in full.
bool TrackedList::try_append(const Document& doc, std::span<const TouchedMessage> touched,
                             Edit& edit) {
  if (!list_) return false;
  std::vector<const TouchedMessage*> fresh;
  // Fresh are the touched maps not tracked yet. With none, the list changed some other way and
  // try_append gives up.
  for (const auto& t : touched)
    if (!position_.contains(t.map)) fresh.push_back(&t);
  if (fresh.empty()) return false;
  const std::size_t n = doc.length(*list_);
  // With length_ 10 and two fresh maps, the list must now hold 12 elements, and the fresh maps
  // must sit at 10 and 11 in the order they were touched.
  if (n != length_ + fresh.size()) return false;
  for (std::size_t k = 0; k < fresh.size(); ++k)
    if (fresh[k]->index != length_ + k) return false;
  if (length_ > 0) {
    // The old last map must still be the last element, so that nothing before the old end moved or
    // was removed.
    if (!last_map_at_ || *last_map_at_ != length_ - 1) return false;
    auto last = get_map_at(doc, *list_, length_ - 1);
    if (!last || *last != maps_.back()) return false;
  }
  for (const auto* t : fresh) {
    auto at = get_map_at(doc, *list_, t->index);
    if (!at || *at != t->map) return false;
  }
  edit.kind = Edit::Kind::Appended;
  edit.first_new = maps_.size();
  for (const auto* t : fresh) {
    position_.emplace(t->map, maps_.size());
    maps_.push_back(t->map);
  }
  length_ = n;
  // The last appended element is a map, so it becomes last_map_at_.
  last_map_at_ = n - 1;
  return true;
}

TrackedList::Edit TrackedList::resync(const Document& doc,
                                      std::span<const TouchedMessage> touched) {
  Edit edit;
  if (try_append(doc, touched, edit)) return edit;
  // Anything but a clean append is read in full from the same list object.
  return reset(doc, list_);
}

std::optional<std::size_t> TrackedList::position_of(const ObjId& map) const {
  auto it = position_.find(map);
  if (it == position_.end()) return std::nullopt;
  return it->second;
}

}  // namespace chat
