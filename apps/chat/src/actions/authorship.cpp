/*
 * Decides whether a ChatAction may be made. Edits and deletions go through author_refusal, which
 * compares the message's "author" string with the asker's ids. A reaction is turned down when its
 * emoji is blank after trimming, and every other action passes.
 */
#include "actions/authorship.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "doc/writers.hpp"
#include "identity/text.hpp"

namespace chat {

namespace {

// The author the document gives the message; none when it holds no such message.
std::optional<std::string> author_of(const Document& document, std::string_view channel,
                                     std::string_view id) {
  auto message = doc_find_message(document, channel, id);
  if (!message) return std::nullopt;
  return get_string(document, *message, "author");
}

std::optional<std::string> author_refusal(const Document& document, std::string_view channel,
                                          std::string_view id, const std::optional<Asker>& asker) {
  // With no asker there is no one to compare against, so authorship is not checked at all.
  if (!asker) return std::nullopt;
  auto author = author_of(document, channel, id);
  // A missing message or one with no readable author is not refused here; the writer decides what
  // becomes of it.
  if (!author || asker->wrote(*author)) return std::nullopt;
  return std::string(kOnlyAuthorRewrites);
}

}  // namespace

// Exact byte comparison against each id; an empty id list matches no author.
bool Asker::wrote(std::string_view author) const {
  return std::find(ids.begin(), ids.end(), author) != ids.end();
}

std::optional<std::string> change_refusal(const Document& document, const ChatAction& action,
                                          const std::optional<Asker>& asker) {
  return std::visit(
      [&](const auto& a) -> std::optional<std::string> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, ChatAction::EditMessage> ||
                      std::is_same_v<T, ChatAction::DeleteMessage>) {
          return author_refusal(document, a.channel, a.id, asker);
        } else if constexpr (std::is_same_v<T, ChatAction::AddReaction>) {
          // Trimming first means an emoji of only whitespace, such as " ", is refused like an
          // empty one.
          if (text::trim(a.emoji).empty()) return std::string(kReactionNeedsEmoji);
          return std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      action.value);
}

}  // namespace chat
