/*
 * Builds and completes the descriptive context attached to dispatched actions. humanize_identifier
 * splits an identifier into words and recases them. typed_action_context uses it on the single key
 * of an action's JSON to title a context, falling back to "Update". enriched_by merges two
 * contexts field by field, and the receiver's values win.
 */
#include "vesk_actions/context.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk_actions {

ActionContext ActionContext::enriched_by(const ActionContext& base) const {
  // Starts from a full copy, so only an empty title or an absent optional is replaced; a present
  // but partly empty source or resource stays as it is.
  ActionContext out = *this;
  if (out.title.empty()) out.title = base.title;
  if (!out.source) out.source = base.source;
  if (!out.resource) out.resource = base.resource;
  return out;
}

std::string humanize_identifier(std::string_view identifier) {
  auto is_upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  auto is_lower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
  auto is_digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  auto is_word = [&](char c) {
    // Non-ASCII bytes belong to words; only ASCII punctuation and blanks separate them.
    return is_upper(c) || is_lower(c) || is_digit(c) || static_cast<unsigned char>(c) >= 0x80;
  };

  std::vector<std::string> words;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) words.push_back(std::move(current));
    current.clear();
  };
  for (std::size_t i = 0; i < identifier.size(); ++i) {
    char c = identifier[i];
    if (!is_word(c)) {
      flush();
      continue;
    }
    if (!current.empty() && is_upper(c)) {
      char prev = current.back();
      bool next_lower = i + 1 < identifier.size() && is_lower(identifier[i + 1]);
      // "sendMessage" splits before M; "HTTPServer" splits before the S that starts "Server".
      if (is_lower(prev) || is_digit(prev) || (is_upper(prev) && next_lower)) flush();
    }
    current.push_back(c);
  }
  flush();

  std::string out;
  for (std::size_t w = 0; w < words.size(); ++w) {
    std::string word = words[w];
    // A word counts as an acronym when it has two or more characters, all capitals or digits, with
    // at least one capital. "HTTP" and "V2" keep their case, while "A", "42" and "Server" are
    // lowered.
    bool acronym =
        word.size() > 1 &&
        std::all_of(word.begin(), word.end(), [&](char c) { return is_upper(c) || is_digit(c); }) &&
        std::any_of(word.begin(), word.end(), is_upper);
    if (!acronym)
      for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the first word is capitalised, after lowering, which gives sentence case: "send",
    // "Message" become "Send message".
    if (w == 0) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

ActionContext typed_action_context(std::string source_id, std::string source_title,
                                   std::string_view action_json) {
  ActionContext context;
  context.source = ActionSource{std::move(source_id), std::move(source_title)};
  // Parses without exceptions: malformed text gives a discarded value and so the "Update" title,
  // not an error.
  auto value = nlohmann::ordered_json::parse(action_json, nullptr, false);
  std::string title;
  if (!value.is_discarded() && value.is_object() && value.size() == 1)
    title = humanize_identifier(value.begin().key());
  // A key without letters or digits, such as "--", humanizes to "" and also falls back to
  // "Update".
  context.title = title.empty() ? "Update" : title;
  return context;
}

}  // namespace vesk_actions
