// What the refresh reads from the workspace document, kept between refreshes: the collections,
// each channel's messages with their top-level count and the people they name, read markers,
// and call members. Each turn takes in only what changed in the document since the last
// one; a turn in which nothing changed reads nothing. When the store cannot tell what changed,
// everything is read again. A large workspace's channels are read a slice per turn (the open one
// at once), so that its first frame does not wait for every message of every channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "doc/changes.hpp"
#include "doc/tracked_list.hpp"
#include "doc/view_model.hpp"

namespace chat {

class RefreshCache {
 public:
  // One channel's messages as records, beside the list they were read from.
  struct ChannelMessages {
    TrackedList list;
    std::vector<Message> messages;
    std::uint64_t top_level = 0;
    // Every user id the messages name (author, reactions, mentions) with its number of mentions.
    std::unordered_map<std::string, std::uint32_t> people;
  };

  // How one channel's records changed in the last update, for copies kept elsewhere.
  struct Patch {
    bool reloaded = false;             // read afresh: copies must be taken again
    std::vector<std::size_t> replaced;  // positions whose record was read again
    std::optional<std::size_t> appended_from;
  };

  // Takes in what changed in `doc` since the last update (everything on the first).
  void update(const Document& doc);
  // Keeps the messages of exactly these channels. `now` (the open channel) is read at once when
  // it is not kept yet; the others are queued for load_queued, in the order given.
  void keep_channels(const Document& doc, std::span<const std::string> channels,
                     std::string_view now);
  // Reads queued channels until `deadline` (a few messages at least); when they hold no more
  // than `whole_up_to` messages in all, reads them whole, so that a small workspace is read in one
  // turn whatever the clock says. True when a channel became kept.
  bool load_queued(const Document& doc, std::chrono::steady_clock::time_point deadline,
                   std::size_t whole_up_to = kReadWholeUpTo);
  // Channels wanted but not kept yet.
  bool loading() const { return !queued_.empty(); }
  static constexpr std::size_t kReadWholeUpTo = 4000;
  // A turn's share of reading queued channels (the frame is 16 ms).
  static constexpr std::chrono::milliseconds kReadBudget{6};

  const std::vector<Workspace>& workspaces() const { return workspaces_; }
  const std::vector<Category>& categories() const { return categories_; }
  // Unread counts are 0 here.
  const std::vector<Channel>& channels() const { return channels_; }
  const std::vector<Person>& users() const { return users_; }

  // A kept channel's messages; none when it is not kept.
  const ChannelMessages* messages(std::string_view channel) const;
  // What the last update and keep_channels changed in a kept channel (none: nothing).
  const Patch* patch(std::string_view channel) const;

  // Read on first use after a change.
  std::int64_t read_marker(const Document& doc, std::string_view channel, std::string_view user);
  const std::vector<CallParticipant>& participants(const Document& doc, std::string_view channel);

  // True while nothing has changed in `doc` since the last update.
  bool is_current(const Document& doc) const;

 private:
  void reload_all(const Document& doc);
  void read_collections(const Document& doc, const DocChanges& changes);
  // Reads a channel's list afresh, with none of its messages yet.
  void open_channel(const Document& doc, const std::string& channel, ChannelMessages& c) const;
  void load_channel(const Document& doc, const std::string& channel, ChannelMessages& c);
  void update_messages(const Document& doc, const DocChanges& changes);
  // A queued channel that changed is read again from its start.
  void restart_partial(const DocChanges& changes);

  DocMark mark_;
  std::vector<Workspace> workspaces_;
  std::vector<Category> categories_;
  std::vector<Channel> channels_;
  std::vector<Person> users_;
  std::optional<ObjId> messages_root_;
  std::map<std::string, ChannelMessages, std::less<>> kept_;
  // Channels to read, first one first; the first may be partly read.
  std::vector<std::string> queued_;
  struct Partial {
    ChannelMessages c;     // c.messages: those of c.list read so far
    bool started = false;  // c.list has been read
  };
  Partial partial_;
  std::map<std::string, Patch, std::less<>> patches_;
  // Read markers of one user, by channel.
  std::string marker_user_;
  std::map<std::string, std::int64_t, std::less<>> markers_;
  std::map<std::string, std::vector<CallParticipant>, std::less<>> participants_;
};

}  // namespace chat
