// Which changes the person asking may make: a message is rewritten or removed only by its
// author, and a change whose argument is empty (a reaction without an emoji) is turned down with
// its reason instead of being made as nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/access.hpp"
#include "records/chat_action.hpp"

namespace chat {

inline constexpr std::string_view kOnlyAuthorRewrites =
    "only its author can edit or delete a message";
inline constexpr std::string_view kReactionNeedsEmoji = "a reaction needs an emoji";

// The person asking for a change, by every id they go by in the document: the local user's id,
// then the ids this desktop's user was known by earlier in the run.
struct Asker {
  std::vector<std::string> ids;

  bool wrote(std::string_view author) const;
};

// Why the change cannot be made as asked, or none. Edits and deletions are checked against the
// message's author when an asker is given; a message the document does not hold is left to the
// writer, which changes nothing.
std::optional<std::string> change_refusal(const Document& document, const ChatAction& action,
                                          const std::optional<Asker>& asker);

}  // namespace chat
