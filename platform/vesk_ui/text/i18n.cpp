/*
 * Parses Fluent source into entries and serves formatted translations from them. parse_fluent
 * works line by line: it attaches "#" comments to the next entry, gathers indented continuation
 * lines, and hands each line's text to parse_text, which splits out brace placeables for
 * parse_placeable. I18nManager holds one bundle of entries per locale and guards all of its state
 * with a single mutex. Every change that can alter a lookup's result bumps a revision counter, so
 * callers can tell when cached strings are stale. lookup takes the lock once; find and format then
 * run under it and never lock again.
 */
#include "vesk_ui/text/i18n.hpp"

#include <charconv>
#include <cstdio>
#include <sstream>

namespace vesk_ui::i18n {

namespace {

// Identifiers start with an ASCII letter; later characters may also be digits, '-' or '_'. Bytes
// of non-ASCII characters never count.
bool is_id_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_id_char(char c) {
  return is_id_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Every parse error is built here, so each message reads "line N: what".
std::string err(std::size_t line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(what);
}

// One source line without its terminator, with its 1-based number for error messages.
struct Line {
  std::string_view text;
  std::size_t number;
};

// Splits at '\n' and drops one trailing '\r', so CRLF files parse alike. A final newline adds no
// empty line: "a\r\nb\n" yields "a" (1) and "b" (2).
std::vector<Line> split_lines(std::string_view s) {
  std::vector<Line> out;
  std::size_t n = 1;
  while (!s.empty()) {
    auto pos = s.find('\n');
    std::string_view l = s.substr(0, pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back({l, n++});
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 1);
  }
  return out;
}

// Only spaces and tabs count as blanks here; other whitespace is kept.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses one placeable's inside (between the braces).
std::expected<FluentEntry::Part, std::string> parse_placeable(std::string_view inner,
                                                              std::size_t line) {
  using K = FluentEntry::Part::Kind;
  // The checks run in order, and "->" comes first, so "{ $n -> ... }" reports the unsupported
  // selector rather than a bad variable name.
  std::string_view s = trim(inner);
  if (s.empty()) return std::unexpected(err(line, "empty placeable"));
  if (s.find("->") != std::string_view::npos)
    return std::unexpected(err(line, "select expressions are not supported"));
  if (s.front() == '{') return std::unexpected(err(line, "nested placeables are not supported"));
  if (s.front() == '"') {
    if (s.size() < 2 || s.back() != '"')
      return std::unexpected(err(line, "unterminated string literal"));
    std::string value;
    std::string_view body = s.substr(1, s.size() - 2);
    for (std::size_t i = 0; i < body.size(); ++i) {
      char c = body[i];
      if (c == '"') return std::unexpected(err(line, "unescaped quote in string literal"));
      if (c != '\\') {
        value += c;
        continue;
      }
      if (++i >= body.size()) return std::unexpected(err(line, "bad escape in string literal"));
      char e = body[i];
      if (e == '\\' || e == '"') {
        value += e;
      } else if (e == 'u' || e == 'U') {
        std::size_t n = e == 'u' ? 4 : 6;
        if (i + n >= body.size()) return std::unexpected(err(line, "bad unicode escape"));
        unsigned cp = 0;
        auto hex = body.substr(i + 1, n);
        auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), cp, 16);
        // from_chars must consume all n digits. Code points above 0x10FFFF and surrogates
        // 0xD800–0xDFFF are refused because they have no UTF-8 form.
        if (ec != std::errc() || p != hex.data() + hex.size() || hex.size() != n || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff))
          return std::unexpected(err(line, "bad unicode escape"));
        char buf[4];
        // Encodes the code point as UTF-8. For example, 0x41 gives one byte, and 0x20AC gives
        // three bytes: 0xE2 0x82 0xAC.
        std::size_t len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (len == 1)
          buf[0] = static_cast<char>(cp);
        else if (len == 2)
          buf[0] = char(0xc0 | (cp >> 6)), buf[1] = char(0x80 | (cp & 0x3f));
        else if (len == 3)
          buf[0] = char(0xe0 | (cp >> 12)), buf[1] = char(0x80 | ((cp >> 6) & 0x3f)),
          buf[2] = char(0x80 | (cp & 0x3f));
        else
          buf[0] = char(0xf0 | (cp >> 18)), buf[1] = char(0x80 | ((cp >> 12) & 0x3f)),
          buf[2] = char(0x80 | ((cp >> 6) & 0x3f)), buf[3] = char(0x80 | (cp & 0x3f));
        value.append(buf, len);
        // Skips the hex digits; the loop's ++i then moves past the last one.
        i += n;
      } else {
        return std::unexpected(err(line, "bad escape in string literal"));
      }
    }
    return FluentEntry::Part{K::StringLiteral, value};
  }
  if (s.front() == '$') {
    std::string_view name = s.substr(1);
    if (name.empty() || !is_id_start(name.front()))
      return std::unexpected(err(line, "bad variable name"));
    for (char c : name)
      if (!is_id_char(c)) return std::unexpected(err(line, "bad variable name"));
    return FluentEntry::Part{K::Variable, std::string(name)};
  }
  // '-' followed by a letter is a term reference. It keeps its '-' so it matches term ids; "-5"
  // falls through to the number branch.
  if (s.front() == '-' && s.size() > 1 && is_id_start(s[1])) {
    for (char c : s.substr(1)) {
      if (c == '(') return std::unexpected(err(line, "parameterised terms are not supported"));
      if (c == '.') return std::unexpected(err(line, "attributes are not supported"));
      if (!is_id_char(c)) return std::unexpected(err(line, "bad term reference"));
    }
    return FluentEntry::Part{K::TermRef, std::string(s)};
  }
  if (s.front() == '-' || (s.front() >= '0' && s.front() <= '9')) {
    double v = 0;
    // The whole placeable must parse as a double. The source spelling is stored, so "007" stays
    // "007".
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size())
      return std::unexpected(err(line, "bad number literal"));
    return FluentEntry::Part{K::NumberLiteral, std::string(s)};
  }
  // A bare identifier refers to another message.
  if (is_id_start(s.front())) {
    for (char c : s) {
      if (c == '(') return std::unexpected(err(line, "functions are not supported"));
      if (c == '.') return std::unexpected(err(line, "attributes are not supported"));
      if (!is_id_char(c)) return std::unexpected(err(line, "bad message reference"));
    }
    return FluentEntry::Part{K::MessageRef, std::string(s)};
  }
  return std::unexpected(err(line, "unsupported placeable"));
}

// Parses text with placeables into parts, appending to `out`.
std::expected<void, std::string> parse_text(std::string_view s, std::size_t line,
                                            std::vector<FluentEntry::Part>& out) {
  using K = FluentEntry::Part::Kind;
  std::string text;
  // A '}' outside a placeable is an error, since plain text has no brace escape.
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '}') return std::unexpected(err(line, "unbalanced closing brace"));
    if (c != '{') {
      text += c;
      continue;
    }
    std::size_t close = std::string_view::npos;
    bool quoted = false;
    // Finds the closing brace while skipping quoted strings. Inside quotes, a backslash skips the
    // next character, so { "a}b" } closes only at its last brace.
    for (std::size_t j = i + 1; j < s.size(); ++j) {
      if (quoted) {
        if (s[j] == '\\')
          ++j;
        else if (s[j] == '"')
          quoted = false;
      } else if (s[j] == '"') {
        quoted = true;
      } else if (s[j] == '}') {
        close = j;
        break;
      }
    }
    if (close == std::string_view::npos) {
      // Multi-line selectors open a placeable that closes on a later line.
      if (s.find("->", i) != std::string_view::npos)
        return std::unexpected(err(line, "select expressions are not supported"));
      return std::unexpected(err(line, "unclosed placeable"));
    }
    // Passes only the text between the braces.
    auto part = parse_placeable(s.substr(i + 1, close - i - 1), line);
    if (!part) return std::unexpected(part.error());
    // Text gathered before the placeable becomes its own Text part, keeping the parts in source
    // order.
    if (!text.empty()) out.push_back({K::Text, std::move(text)}), text.clear();
    out.push_back(std::move(*part));
    i = close;
  }
  if (!text.empty()) {
    // Trailing text joins a Text part already at the end of out, such as the "\n" that joins a
    // continuation line.
    if (!out.empty() && out.back().kind == K::Text)
      out.back().text += text;
    else
      out.push_back({K::Text, std::move(text)});
  }
  return {};
}

}  // namespace

// Stops at the first error, and no partial resource is returned. Lines are consumed by the loop
// body, not by the for header, because an entry can span many lines.
std::expected<FluentResource, std::string> parse_fluent(std::string_view source) {
  FluentResource res;
  if (source.starts_with("\xEF\xBB\xBF")) source.remove_prefix(3);  // a UTF-8 byte order mark
  auto lines = split_lines(source);
  std::string pending_comment;
  for (std::size_t i = 0; i < lines.size();) {
    auto [l, num] = lines[i];
    if (trim(l).empty()) {
      pending_comment.clear();  // a blank line detaches a comment from the next message
      ++i;
      continue;
    }
    if (l.front() == '#') {
      std::string_view rest = l;
      std::size_t level = 0;
      while (level < rest.size() && rest[level] == '#') ++level;
      // One to three '#' followed by a space or the line's end. "#x" and "####" fail. Level-1
      // bodies pile up, joined by '\n'.
      if (level > 3 || (level < rest.size() && rest[level] != ' '))
        return std::unexpected(err(num, "malformed comment"));
      std::string_view body = level < rest.size() ? rest.substr(level + 1) : std::string_view();
      if (level == 1) {
        if (!pending_comment.empty()) pending_comment += '\n';
        pending_comment += body;
      } else {
        pending_comment.clear();  // group and resource comments stand alone
      }
      ++i;
      continue;
    }
    // An indented line reaches here only when no entry owns it, for example at the start of the
    // file.
    if (l.front() == ' ' || l.front() == '\t')
      return std::unexpected(err(num, "indented line outside a message"));
    // identifier = value
    std::size_t p = 0;
    bool term = false;
    // A leading '-' marks a term; the stored id keeps it.
    if (l[0] == '-') term = true, p = 1;
    if (p >= l.size() || !is_id_start(l[p]))
      return std::unexpected(err(num, "expected a message identifier"));
    while (p < l.size() && is_id_char(l[p])) ++p;
    FluentEntry e;
    e.id = std::string(l.substr(0, p));
    // The pending comment is consumed by this entry and not carried to the next.
    e.comment = std::move(pending_comment);
    pending_comment.clear();
    while (p < l.size() && (l[p] == ' ' || l[p] == '\t')) ++p;
    if (p >= l.size() || l[p] != '=')
      return std::unexpected(err(num, "expected \"=\" after \"" + e.id + "\""));
    ++p;
    // Text after '=' on the same line. Leading blanks are dropped, and trailing ones wait for the
    // final trim.
    std::string_view first = l.substr(p);
    if (!trim(first).empty()) {
      std::string_view v = first;
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      if (auto r = parse_text(v, num, e.pattern); !r) return std::unexpected(r.error());
    }
    ++i;
    // Continuation lines: indented; blank lines inside are kept only when more text follows.
    std::vector<std::pair<std::string_view, std::size_t>> cont;
    std::size_t blanks = 0;
    // Collects continuation lines. Blank lines are only counted, and become empty entries when
    // another indented line follows. A non-indented line ends the entry with i left on it, while
    // trailing blank lines are consumed.
    while (i < lines.size()) {
      auto [c, cn] = lines[i];
      if (trim(c).empty()) {
        ++blanks, ++i;
        continue;
      }
      if (c.front() != ' ' && c.front() != '\t') break;
      for (std::size_t b = 0; b < blanks; ++b) cont.push_back({"", cn});
      blanks = 0;
      cont.push_back({c, cn});
      ++i;
    }
    // Common indentation is removed.
    std::size_t indent = std::string_view::npos;
    // The smallest leading run of blanks over non-empty lines, with a tab and a space each
    // counting as one. With indents of 4 and 6, the second line keeps two spaces. Empty entries
    // are skipped so they don't force zero.
    for (auto& [c, cn] : cont) {
      if (c.empty()) continue;
      std::size_t k = 0;
      while (k < c.size() && (c[k] == ' ' || c[k] == '\t')) ++k;
      indent = std::min(indent, k);
    }
    // A newline is inserted only once some text precedes it. A "key =" line followed by "  a" and
    // "  b" gives "a\nb", with no leading newline.
    bool first_text = !e.pattern.empty();
    for (auto& [c, cn] : cont) {
      std::string_view body = c.empty() ? c : c.substr(indent);
      std::string_view tb = trim(body);
      // Checked after the common indentation is removed, on the first non-blank character.
      if (!tb.empty() && (tb.front() == '.'))
        return std::unexpected(err(cn, "attributes are not supported"));
      if (!tb.empty() && (tb.front() == '[' || tb.front() == '*'))
        return std::unexpected(err(cn, "variants are not supported"));
      if (first_text) {
        e.pattern.push_back({FluentEntry::Part::Kind::Text, "\n"});
      }
      first_text = true;
      if (auto r = parse_text(body, cn, e.pattern); !r) return std::unexpected(r.error());
    }
    // Merge adjacent text parts and drop trailing blanks of the value.
    std::vector<FluentEntry::Part> merged;
    // Joins runs of Text parts left by line joins and parse_text calls. Only spaces and tabs are
    // then trimmed from a final Text part, which is dropped if nothing remains.
    for (auto& part : e.pattern) {
      if (part.kind == FluentEntry::Part::Kind::Text && !merged.empty() &&
          merged.back().kind == FluentEntry::Part::Kind::Text)
        merged.back().text += part.text;
      else
        merged.push_back(std::move(part));
    }
    if (!merged.empty() && merged.back().kind == FluentEntry::Part::Kind::Text) {
      auto& t = merged.back().text;
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
      if (t.empty()) merged.pop_back();
    }
    e.pattern = std::move(merged);
    // "key =" with no text and no continuation ends here.
    if (e.pattern.empty()) return std::unexpected(err(num, "\"" + e.id + "\" has no value"));
    (void)term;
    // Duplicate ids in one resource are all kept here; add_resource decides which one wins.
    res.entries.push_back(std::move(e));
  }
  return res;
}

// ASCII letters map through the tables by their offset from 'a' or 'A'. Every other byte,
// including each byte of a multi-byte character, passes unchanged and is not counted. The pad is
// (letters+2)/3 marks: "Hi" has 2 letters, so 1 mark, giving "[", two look-alikes, one mark and
// "]".
std::string pseudolocalize(std::string_view text) {
  static constexpr std::string_view kMap[26] = {"á", "ƀ", "ç", "đ", "é", "ƒ", "ĝ", "ĥ", "í",
                                                "ĵ", "ķ", "ĺ", "ɱ", "ñ", "ó", "ƥ", "ʠ", "ŕ",
                                                "š", "ŧ", "ú", "ṽ", "ŵ", "ẋ", "ý", "ž"};
  static constexpr std::string_view kUpper[26] = {"Á", "Ɓ", "Ç", "Đ", "É", "Ƒ", "Ĝ", "Ĥ", "Í",
                                                  "Ĵ", "Ķ", "Ĺ", "Ṁ", "Ñ", "Ó", "Ƥ", "Ɋ", "Ŕ",
                                                  "Š", "Ŧ", "Ú", "Ṽ", "Ŵ", "Ẋ", "Ý", "Ž"};
  std::string out = "[";
  std::size_t letters = 0;
  for (char c : text) {
    if (c >= 'a' && c <= 'z')
      out += kMap[c - 'a'], ++letters;
    else if (c >= 'A' && c <= 'Z')
      out += kUpper[c - 'A'], ++letters;
    else
      out += c;
  }
  // Pad by about a third of the letters to show where longer translations will not fit.
  for (std::size_t i = 0; i < (letters + 2) / 3; ++i) out += "·";
  out += "]";
  return out;
}

I18nManager& I18nManager::global() {
  // Constructed on the first call.
  static I18nManager m;
  return m;
}

I18nManager::I18nManager() = default;

void I18nManager::init(std::string_view locale) {
  std::lock_guard lock(mutex_);
  // An empty tag falls back to "en-US". The revision grows even when the locale does not change.
  locale_ = locale.empty() ? "en-US" : std::string(locale);
  ++revision_;
}

std::string I18nManager::current_locale() const {
  std::lock_guard lock(mutex_);
  return locale_;
}

std::expected<std::size_t, std::string> I18nManager::add_resource(std::string_view locale,
                                                                  std::string_view source) {
  // Parses before taking the lock, so a failed parse leaves every bundle untouched.
  auto parsed = parse_fluent(source);
  if (!parsed) return std::unexpected(parsed.error());
  std::lock_guard lock(mutex_);
  // operator[] creates the locale's bundle even when the resource has no entries.
  auto& bundle = bundles_[std::string(locale)];
  std::size_t added = 0;
  for (auto& e : parsed->entries) {
    // The first text wins, both against earlier resources and against duplicates within this one.
    if (bundle.contains(e.id)) continue;
    std::string id = e.id;
    bundle.emplace(std::move(id), std::move(e));
    ++added;
  }
  if (added > 0) ++revision_;
  return added;
}

std::uint64_t I18nManager::revision() const {
  std::lock_guard lock(mutex_);
  return revision_;
}

void I18nManager::set_pseudo_locale(bool on) {
  std::lock_guard lock(mutex_);
  // Only a real change bumps the revision, so repeated calls with the same value are not seen as
  // changes.
  if (pseudo_ != on) ++revision_;
  pseudo_ = on;
}

bool I18nManager::pseudo_locale() const {
  std::lock_guard lock(mutex_);
  return pseudo_;
}

// Tries the current locale, then "en-US". The caller must hold mutex_. find cannot lock, because
// format calls it under lookup's lock and std::mutex is not recursive.
const FluentEntry* I18nManager::find(std::string_view id) const {
  for (std::string_view loc : {std::string_view(locale_), std::string_view("en-US")}) {
    auto b = bundles_.find(loc);
    if (b == bundles_.end()) continue;
    auto it = b->second.find(id);
    if (it != b->second.end()) return &it->second;
  }
  return nullptr;
}

bool I18nManager::has_message(std::string_view id) const {
  std::lock_guard lock(mutex_);
  // Ids starting with '-' are terms and never count as messages.
  return !id.starts_with("-") && find(id) != nullptr;
}

// Appends each part of e to out. It reads pseudo_ and the bundles without locking, relying on the
// lock held by lookup.
void I18nManager::format(const FluentEntry& e, const Args& args, std::string& out,
                         int depth) const {
  using K = FluentEntry::Part::Kind;
  for (const auto& p : e.pattern) {
    switch (p.kind) {
      case K::Text:
        // Only Text parts are pseudolocalized; literals and argument values are not. Text reached
        // through a reference is pseudolocalized too, through the recursion.
        out += pseudo_ ? pseudolocalize(p.text) : p.text;
        break;
      case K::StringLiteral:
        out += p.text;
        break;
      case K::NumberLiteral:
        out += p.text;
        break;
      case K::Variable: {
        // A missing argument shows as a placeholder instead of failing.
        auto it = args.find(p.text);
        if (it == args.end()) {
          out += "{$" + p.text + "}";
          break;
        }
        // Strings are appended as they are and int64 values through to_string. A double uses the
        // stream defaults of six significant digits: 3.14159265 gives "3.14159".
        std::visit(
            [&out](const auto& v) {
              using T = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<T, std::string>)
                out += v;
              else if constexpr (std::is_same_v<T, std::int64_t>)
                out += std::to_string(v);
              else {
                std::ostringstream os;
                os << v;
                out += os.str();
              }
            },
            it->second);
        break;
      }
      case K::MessageRef:
      case K::TermRef: {
        // Depth 16 bounds the recursion. With a = {b} and b = {a}, expansion goes on until depth
        // 16, then prints the id in braces.
        const FluentEntry* ref = depth < 16 ? find(p.text) : nullptr;
        if (!ref) {
          out += "{" + p.text + "}";  // unknown reference or a cycle
          break;
        }
        // Terms see no outside arguments.
        format(*ref, p.kind == K::TermRef ? Args{} : args, out, depth + 1);
        break;
      }
    }
  }
}

std::string I18nManager::lookup(std::string_view id, const Args& args) const {
  std::lock_guard lock(mutex_);
  if (id.starts_with("-")) return std::string(id);  // terms are private to resources
  const FluentEntry* e = find(id);
  // An unknown id comes back as the text itself.
  if (!e) return std::string(id);
  std::string out;
  format(*e, args, out, 0);
  return out;
}

}  // namespace vesk_ui::i18n
