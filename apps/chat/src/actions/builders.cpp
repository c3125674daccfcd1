/*
 * Builds every ChatAction variant from borrowed strings, copying each into the owned record, and
 * supplies prefixed random ids, wall-clock seconds and mention detection. Mention detection folds
 * case only when offsets_align shows that lower-casing keeps each code point's byte width. It then
 * scans each '@' that starts the text or follows whitespace, and tries candidates longest display
 * name first. The UTF-8 helpers wrap ICU's U8_NEXT and U8_PREV, so ill-formed bytes read as a
 * negative code point and never count as a letter or a space.
 */
#include "actions/builders.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "identity/text.hpp"
#include "identity/uuid.hpp"

namespace chat {

namespace {

std::string owned(std::string_view s) {
  return std::string(s);
}

// The code point starting at byte `at`, or -1 for an ill-formed sequence.
UChar32 code_point_at(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto i = static_cast<int32_t>(at);
  UChar32 c;
  // U8_NEXT reads forward from i and sets c negative for ill-formed bytes; callers pass an offset
  // below s.size().
  U8_NEXT(p, i, static_cast<int32_t>(s.size()), c);
  return c;
}

// The code point ending just before byte `at`, or -1 for an ill-formed sequence.
UChar32 code_point_before(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto i = static_cast<int32_t>(at);
  UChar32 c;
  // U8_PREV steps back from at towards 0, so at must be above 0, which extract_mentions checks
  // before calling.
  U8_PREV(p, 0, i, c);
  return c;
}

bool is_alphanumeric(UChar32 c) {
  // Negative is the helpers' mark for ill-formed bytes, which never continue a name.
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  // Numbers count as well as letters, so "@ann2" does not mention a candidate named "ann".
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// Whether every code point of `a` has a counterpart of the same byte length at the same place
// in `b`, so that byte offsets found in one hold in the other. Equal total lengths are not
// enough: one character may grow while another shrinks.
bool offsets_align(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto* pa = reinterpret_cast<const std::uint8_t*>(a.data());
  const auto* pb = reinterpret_cast<const std::uint8_t*>(b.data());
  const auto n = static_cast<int32_t>(a.size());
  int32_t i = 0, j = 0;
  // Both cursors move one code point at a time. If one sequence is wider than its counterpart the
  // cursors part and the check fails; lowering "Ab" to "ab" keeps them together at 1, then 2.
  while (i < n && j < n) {
    UChar32 ca, cb;
    U8_NEXT(pa, i, n, ca);
    U8_NEXT(pb, j, n, cb);
    if (i != j) return false;
  }
  return i == j;
}

std::int64_t seconds_since_epoch(std::int64_t before_epoch) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock before the epoch would give a negative count, so the caller's fixed fallback is
  // returned instead.
  if (since.count() < 0) return before_epoch;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

}  // namespace

ChatAction send_message_action(std::string_view channel, std::string_view id,
                               std::string_view author, std::int64_t ts, std::string_view text,
                               std::optional<std::string> parent,
                               std::optional<Attachment> attachment,
                               std::vector<Mention> mentions) {
  return ChatAction{ChatAction::SendMessage{owned(channel), owned(id), owned(author), ts,
                                            owned(text), std::move(parent), std::move(attachment),
                                            std::move(mentions), std::nullopt}};
}

ChatAction edit_message_action(std::string_view channel, std::string_view id, std::string_view text,
                               std::int64_t ts) {
  return ChatAction{ChatAction::EditMessage{owned(channel), owned(id), owned(text), ts}};
}

ChatAction delete_message_action(std::string_view channel, std::string_view id) {
  return ChatAction{ChatAction::DeleteMessage{owned(channel), owned(id)}};
}

ChatAction add_reaction_action(std::string_view channel, std::string_view msg,
                               std::string_view emoji, std::string_view user) {
  return ChatAction{ChatAction::AddReaction{owned(channel), owned(msg), owned(emoji), owned(user)}};
}

ChatAction remove_reaction_action(std::string_view channel, std::string_view msg,
                                  std::string_view emoji, std::string_view user) {
  return ChatAction{
      ChatAction::RemoveReaction{owned(channel), owned(msg), owned(emoji), owned(user)}};
}

ChatAction pin_message_action(std::string_view channel, std::string_view msg, bool pinned) {
  return ChatAction{ChatAction::PinMessage{owned(channel), owned(msg), pinned}};
}

ChatAction create_channel_action(std::string_view workspace, std::string_view category,
                                 std::string_view id, std::string_view name, ChannelKind kind) {
  return ChatAction{
      ChatAction::CreateChannel{owned(workspace), owned(category), owned(id), owned(name), kind}};
}

ChatAction create_category_action(std::string_view workspace, std::string_view id,
                                  std::string_view name) {
  return ChatAction{ChatAction::CreateCategory{owned(workspace), owned(id), owned(name)}};
}

ChatAction rename_category_action(std::string_view id, std::string_view name) {
  return ChatAction{ChatAction::RenameCategory{owned(id), owned(name)}};
}

ChatAction delete_category_action(std::string_view id) {
  return ChatAction{ChatAction::DeleteCategory{owned(id)}};
}

ChatAction set_category_collapsed_action(std::string_view id, bool collapsed) {
  return ChatAction{ChatAction::SetCategoryCollapsed{owned(id), collapsed}};
}

ChatAction reorder_channel_action(std::string_view id, bool up) {
  return ChatAction{ChatAction::ReorderChannel{owned(id), up}};
}

ChatAction rename_channel_action(std::string_view id, std::string_view name) {
  return ChatAction{ChatAction::RenameChannel{owned(id), owned(name)}};
}

ChatAction delete_channel_action(std::string_view id) {
  return ChatAction{ChatAction::DeleteChannel{owned(id)}};
}

ChatAction archive_channel_action(std::string_view id, bool archived) {
  return ChatAction{ChatAction::ArchiveChannel{owned(id), archived}};
}

ChatAction mark_read_action(std::string_view channel, std::string_view user, std::int64_t count) {
  return ChatAction{ChatAction::MarkRead{owned(channel), owned(user), count}};
}

ChatAction join_call_action(std::string_view channel, std::string_view user) {
  return ChatAction{ChatAction::JoinCall{owned(channel), owned(user)}};
}

ChatAction leave_call_action(std::string_view channel, std::string_view user) {
  return ChatAction{ChatAction::LeaveCall{owned(channel), owned(user)}};
}

ChatAction set_call_state_action(std::string_view channel, std::string_view user, bool muted,
                                 bool deafened, bool audio_only) {
  return ChatAction{
      ChatAction::SetCallState{owned(channel), owned(user), !muted, muted, deafened, audio_only}};
}

std::string new_channel_id() {
  // The prefixes keep channel, category and message ids apart even though all share the same kind
  // of random hex body.
  return "c_" + random_uuid_hex();
}

std::string new_category_id() {
  return "cat_" + random_uuid_hex();
}

std::string new_message_id() {
  return "m_" + random_uuid_hex();
}

std::int64_t unix_now() {
  return seconds_since_epoch(1782477600);
}

std::int64_t unix_now_or_zero() {
  return seconds_since_epoch(0);
}

std::vector<Mention> extract_mentions(std::string_view text,
                                      std::span<const MentionCandidate> candidates) {
  std::vector<Mention> out;
  // With no '@' there can be no mention, so the lowering and sorting below are skipped.
  if (text.find('@') == std::string_view::npos) return out;

  struct Name {
    const MentionCandidate* candidate;
    std::string lowered;
  };
  std::vector<Name> names;
  names.reserve(candidates.size());
  for (const MentionCandidate& c : candidates)
    names.push_back({&c, text::to_lower(c.display_name)});
  // Longest written name first, so "@Ann Lee" matches the candidate "Ann Lee" before "Ann".
  // stable_sort keeps equal lengths in their given order, so the earlier candidate wins a tie.
  std::stable_sort(names.begin(), names.end(), [](const Name& a, const Name& b) {
    return a.candidate->display_name.size() > b.candidate->display_name.size();
  });

  const std::string lowered = text::to_lower(text);
  // If lowering changes any code point's byte width, offsets in the lowered copy would not point
  // into text. Matching then falls back to the original, case-sensitive.
  const bool fold = offsets_align(text, lowered);
  const std::string_view hay = fold ? std::string_view(lowered) : text;

  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t s = text.find('@', at);
    if (s == std::string_view::npos) break;
    // Step past this '@' before any continue, so the next find cannot return it again.
    at = s + 1;
    if (s > 0) {
      const UChar32 before = code_point_before(text, s);
      // An '@' inside a word, as in "a@b", or after ill-formed bytes, does not start a mention.
      if (before < 0 || !u_isUWhiteSpace(before)) continue;
    }
    for (const Name& n : names) {
      const std::string& written = n.candidate->display_name;
      if (written.empty()) continue;
      // While folding, a name whose lowered form has a different byte length cannot be compared at
      // the same offsets, so it is skipped.
      if (fold && n.lowered.size() != written.size()) continue;
      const std::string_view name = fold ? std::string_view(n.lowered) : std::string_view(written);
      // The tail is clamped by substr, so a name running past the end of the text just compares
      // unequal.
      if (hay.substr(s + 1).substr(0, name.size()) != name) continue;
      const std::size_t end = s + 1 + name.size();
      // The name must end at a word boundary: "@ann" inside "@anna" is rejected because 'a'
      // follows, while "@ann," or a name at the very end is kept.
      if (end < hay.size() && is_alphanumeric(code_point_at(hay, end))) continue;
      // The offset is that of the '@' and the length counts it, so "hi @Ann" gives offset 3 and
      // length 4.
      out.push_back(Mention{n.candidate->user_id, s, name.size() + 1, n.candidate->agent});
      // Resume after the name so an '@' inside it is not rescanned; the break lets only the first,
      // longest, matching candidate count.
      at = end;
      break;
    }
  }
  return out;
}

}  // namespace chat
