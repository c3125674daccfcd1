// Where every message id of the document sits: the ids of every map in every channel's message
// list, kept in step with the document whether it changed through local writers or through
// received changes. Only the lists and messages that changed since the last look are re-read, so
// the uniqueness check of a new message does not read the whole history. The first reading of a
// large document may be spread over turns (build_some); until it is done, a question to the index
// finishes it first.
#pragma once

#include <chrono>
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
  // As sync, but a first reading of more than `whole_up_to` messages stops at `deadline` (a few
  // messages at least) and goes on at the next call; true once the index is complete and in step
  // with `doc`.
  bool build_some(const Document& doc, std::chrono::steady_clock::time_point deadline,
                  std::size_t whole_up_to = kReadWholeUpTo);
  static constexpr std::size_t kReadWholeUpTo = 4000;

  // Some channel's list holds a map whose "id" reads as `id`.
  bool contains(std::string_view id) const;
  // The first map in the channel's list whose "id" reads as `id`.
  std::optional<ObjId> find(std::string_view channel, std::string_view id) const;
  // Whether the channel's list holds a map whose "id" reads as `id`.
  bool holds(std::string_view channel, std::string_view id) const;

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
  void take_in(const Document& doc, const DocChanges& changes);
  void start_build(const Document& doc);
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
  // A first reading under way: the channels not read yet, the first of them perhaps in part
  // (the ids read so far are in where_ already).
  bool building_ = false;
  std::vector<std::string> to_read_;
  struct Partial {
    ChannelIds c;          // c.ids: those of c.list read so far
    bool started = false;  // c.list has been read
  };
  Partial partial_;
};

// The index of `doc`, brought in step with it. Indexes are kept for the last few documents the
// calling thread looked at; a document never seen (or a new one at an old one's address) is read
// in full once.
const MessageIdIndex& doc_message_id_index(const Document& doc);
// That index's first reading, a slice until `deadline` (see MessageIdIndex::build_some).
bool doc_message_id_index_build(
    const Document& doc, std::chrono::steady_clock::time_point deadline,
    std::size_t whole_up_to = MessageIdIndex::kReadWholeUpTo);

}  // namespace chat
