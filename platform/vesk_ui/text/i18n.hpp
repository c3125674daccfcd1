// Translations from Fluent resources (https://projectfluent.org syntax, a subset): messages,
// terms, comments, multi-line values and simple placeables (variables, string and number
// literals, message and term references). Other syntax (selectors, attributes, functions,
// parameterised terms) is refused with an error that names the line, never dropped silently.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk_ui::i18n {

using Arg = std::variant<std::string, std::int64_t, double>;
using Args = std::map<std::string, Arg, std::less<>>;

// One parsed resource.
struct FluentEntry {
  struct Part {
    enum class Kind : std::uint8_t {
      Text,
      Variable,
      StringLiteral,
      NumberLiteral,
      MessageRef,
      TermRef
    };
    Kind kind = Kind::Text;
    std::string text;  // the text, variable name, literal value or referenced id
  };
  std::string id;  // terms keep their leading "-"
  std::vector<Part> pattern;
  std::string comment;  // the comment attached to it, if any
};

struct FluentResource {
  std::vector<FluentEntry> entries;
};

// Parses `source`; errors read "line N: ...".
std::expected<FluentResource, std::string> parse_fluent(std::string_view source);

// The pseudo-locale's transformation: accented look-alikes, about 30 % longer, in brackets, so
// untranslated or truncated texts stand out. Placeable values are left as they are.
std::string pseudolocalize(std::string_view text);

// Process-wide translation state; every method is thread-safe.
class I18nManager {
 public:
  static I18nManager& global();

  I18nManager();

  // Sets the current locale (a BCP 47 tag such as "en-US"). Lookups try it, then "en-US".
  void init(std::string_view locale);
  std::string current_locale() const;

  // Adds the messages of a resource for `locale`. Ids already known for that locale keep their
  // first text. The revision grows only when at least one message was new. A resource that does
  // not parse adds nothing.
  std::expected<std::size_t, std::string> add_resource(std::string_view locale,
                                                       std::string_view source);
  std::uint64_t revision() const;

  // The formatted message; the id itself when no locale knows it. Missing arguments show as
  // "{$name}". With the pseudo-locale on, text parts are pseudolocalized.
  std::string lookup(std::string_view id, const Args& args = {}) const;
  // The message without arguments.
  std::string lookup_plain(std::string_view id) const { return lookup(id); }
  bool has_message(std::string_view id) const;

  void set_pseudo_locale(bool on);
  bool pseudo_locale() const;

 private:
  using Bundle = std::map<std::string, FluentEntry, std::less<>>;
  const FluentEntry* find(std::string_view id) const;
  void format(const FluentEntry& e, const Args& args, std::string& out, int depth) const;

  mutable std::mutex mutex_;
  std::string locale_ = "en-US";
  std::map<std::string, Bundle, std::less<>> bundles_;
  std::uint64_t revision_ = 0;
  bool pseudo_ = false;
};

}  // namespace vesk_ui::i18n
