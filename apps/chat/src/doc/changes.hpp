// What changed in the workspace document since a remembered point, sorted by where in the schema
// it happened. The caches of the view model and the message id index use it to re-read only what
// changed; "cannot tell" always means re-read everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "doc/access.hpp"

namespace chat {

struct ObjIdHash {
  std::size_t operator()(const ObjId& id) const noexcept;
};

// A remembered point in one document's history. Points of another document never match.
struct DocMark {
  std::optional<std::uint64_t> seq;
  bool operator==(const DocMark&) const = default;
};

DocMark doc_mark(const Document& doc);

// A message map that received changes (itself or anything nested in it), with its index in the
// channel's list as the store reports it.
struct TouchedMessage {
  ObjId map;
  std::size_t index = 0;
};

// Changes since a mark, by place in the schema. Only the parts the readers care about are kept.
struct DocChanges {
  // The store could not tell what changed: everything must be re-read.
  bool everything = false;
  // Keys directly under ROOT changed (a collection may have been replaced).
  bool root = false;
  // Something changed somewhere under these ROOT keys ("workspaces", "users", "read", ...).
  std::set<std::string, std::less<>> sections;
  // ROOT "messages" itself changed: channel lists may have come, gone or been replaced.
  bool messages_map = false;
  // Channel ids whose message list itself changed (elements inserted, deleted or replaced).
  std::set<std::string, std::less<>> lists;
  // Channel id -> message maps with changes inside them.
  std::map<std::string, std::vector<TouchedMessage>, std::less<>> messages;
  // ROOT "drafts" itself changed.
  bool drafts_map = false;
  // Draft keys whose text (or entry) changed.
  std::set<std::string, std::less<>> drafts;

  bool any() const { return everything || root || !sections.empty(); }
  bool in(std::string_view section) const {
    return everything || root || sections.contains(section);
  }
};

// The changes since `since`; `everything` when `since` is empty, belongs to another document or
// is older than the store remembers. `since` is moved to now.
DocChanges doc_take_changes(const Document& doc, DocMark& since);

}  // namespace chat
