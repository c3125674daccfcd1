// The plain records the readers build from the workspace document; the application keeps them as
// its view model until the next refresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/agent_work.hpp"
#include "records/chat_records.hpp"

namespace chat {

struct Workspace {
  std::string id;
  std::string name;
  std::string glyph;  // the short label of the workspace rail
  std::int64_t color_idx = 0;
  std::uint32_t order = 0;
  bool operator==(const Workspace&) const = default;
};

struct Category {
  std::string id;
  std::string workspace;
  std::string name;
  std::uint32_t order = 0;
  bool collapsed = false;
  bool operator==(const Category&) const = default;
};

struct Channel {
  std::string id;
  std::string workspace;
  std::string category;  // empty when the channel is in no category
  std::string name;
  std::string topic;
  std::uint32_t order = 0;
  std::uint32_t unread = 0;  // always 0 from the reader; the application fills it in
  ChannelKind kind = ChannelKind::Text;
  bool archived = false;
  bool operator==(const Channel&) const = default;
};

enum class PresenceStatus : std::uint8_t { Online = 0, Idle = 1, Dnd = 2, Offline = 3 };

struct Person {
  std::string id;
  std::string name;
  std::string initials;
  std::int64_t color_idx = 0;
  PresenceStatus status = PresenceStatus::Online;
  bool agent = false;
  bool operator==(const Person&) const = default;
};

struct EditRecord {
  std::string text;  // the text before the edit
  std::int64_t ts = 0;
  bool operator==(const EditRecord&) const = default;
};

struct ReactionGroup {
  std::string emoji;
  std::vector<std::string> users;  // each once, in the order of their first reaction
  bool operator==(const ReactionGroup&) const = default;
};

struct Message {
  std::string id;
  std::string channel;
  std::string author;
  std::int64_t ts = 0;
  std::optional<std::string> parent;  // none for a top-level message
  std::string text;
  bool edited = false;
  std::vector<EditRecord> history;  // oldest first
  std::vector<ReactionGroup> reactions;
  std::vector<Mention> mentions;
  std::optional<ResourceRef> reference;
  std::optional<Attachment> attachment;
  std::optional<AgentWork> work;
  bool pinned = false;
  bool operator==(const Message&) const = default;
};

struct CallParticipant {
  std::string user;
  std::optional<std::string> ticket;  // none when stored empty or absent
  bool talking = false;
  bool muted = false;
  bool deafened = false;
  bool audio_only = false;
  bool sharing = false;
  bool operator==(const CallParticipant&) const = default;
};

}  // namespace chat
