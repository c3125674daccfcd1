// Where every message id of the document sits: the ids of every map in every channel's message
// list, kept in step with the document whether it changed through local writers or through
// received changes. Only the lists and messages that changed since the last look are re-read, so
// the uniqueness check of a new message does not read the whole history.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "doc/changes.hpp"
#include "doc/tracked_list.hpp"

namespace chat {

class MessageIdIndex {
 public:
  // Takes in what changed in `doc` since the last call (everything on the first).
  void sync(const Document& doc);

  // Some channel's list holds a map whose "id" reads as `id`.
  bool contains(std::string_view id) const;
  // The first map in the channel's list whose "id" reads as `id`.
  std::optional<ObjId> find(std::string_view channel, std::string_view id) const;

 private:
  struct Where {
    std::string channel;
    ObjId map;
  };
  struct ChannelIds {
    TrackedList list;
    std::vector<std::string> ids;  // beside list.maps()
  };
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  void reload(const Document& doc);
  void load_channel(const Document& doc, const std::string& channel, std::optional<ObjId> list);
  void drop_channel(const std::string& channel);
  void apply_edit(const Document& doc, const std::string& channel, ChannelIds& c,
                  TrackedList::Edit edit);
  void add(const std::string& id, const std::string& channel, const ObjId& map);
  void remove(const std::string& id, const ObjId& map);

  DocMark mark_;
  std::optional<ObjId> messages_;
  std::map<std::string, ChannelIds, std::less<>> channels_;
  std::unordered_map<std::string, std::vector<Where>, StringHash, std::equal_to<>> where_;
};

// The index of `doc`, brought in step with it. Indexes are kept for the last few documents the
// calling thread looked at; a document never seen (or a new one at an old one's address) is read
// in full once.
const MessageIdIndex& doc_message_id_index(const Document& doc);

}  // namespace chat
