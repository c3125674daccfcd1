/*
 * Turns a Document into pretty-printed JSON text. Dumper walks the objects from the root into a
 * small in-memory Json tree, and write then prints that tree with a two-space indent and
 * JavaScript's key order. Dumper builds two views of the same content: a typed view, where each
 * value is an object with "t" and "v" and conflicting values are listed, and a plain view of the
 * winning values only. A depth counter is shared across both recursive walks. Once the depth limit
 * is passed, too_deep stays set and describe_json returns an error instead of text. Numbers are
 * formatted as JavaScript prints them; integers beyond ±2^53−1, NaN, infinities and negative zero
 * become strings.
 */
#include "automerge/dump.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace automerge {

namespace {

// A minimal JSON tree that prints like JSON.stringify(value, null, 2).
struct Json {
  // Kind decides which fields count. b is used for kBool, s for kNum and kStr, arr for kArr, and
  // keys/vals for kObj.
  enum Kind { kNull, kBool, kNum, kStr, kArr, kObj } kind = kNull;
  bool b = false;
  std::string s;  // number text or string
  std::vector<Json> arr;
  // keys and vals are parallel arrays. set only appends and never replaces, so a caller must add
  // each key once.
  std::vector<std::string> keys;  // object members: keys[i] -> vals[i]
  std::vector<Json> vals;

  static Json null() { return {}; }
  static Json boolean(bool v) {
    Json j;
    j.kind = kBool;
    j.b = v;
    return j;
  }
  // The text is printed verbatim and unquoted, so callers pass text that is already valid JSON
  // number syntax, such as the output of js_number or std::to_string.
  static Json number(std::string text) {
    Json j;
    j.kind = kNum;
    j.s = std::move(text);
    return j;
  }
  static Json str(std::string v) {
    Json j;
    j.kind = kStr;
    j.s = std::move(v);
    return j;
  }
  static Json array() {
    Json j;
    j.kind = kArr;
    return j;
  }
  static Json object() {
    Json j;
    j.kind = kObj;
    return j;
  }
  void set(std::string k, Json v) {
    keys.push_back(std::move(k));
    vals.push_back(std::move(v));
  }
};

// JavaScript lists integer-like keys first, ascending, then the others in insertion order.
bool array_index(const std::string& k, std::uint64_t& v) {
  // Ten digits is enough for every accepted index, and the limit keeps v far from uint64 overflow.
  if (k.empty() || k.size() > 10) return false;
  // A key with a leading zero, such as "01", is not an index, so it keeps its insertion position
  // among the other keys.
  if (k.size() > 1 && k[0] == '0') return false;
  v = 0;
  for (char c : k) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // "4294967295" parses but is rejected here, so it is ordered like a string key; "4294967294" is
  // the largest key that sorts numerically.
  return v < 4294967295ULL;
}

void escape(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// indent is the column where j's closing bracket goes, and children are printed at indent+2. For
// example, the top object closes at column 0 and its members start at two spaces.
void write(std::string& out, const Json& j, int indent) {
  std::string pad(indent + 2, ' ');
  switch (j.kind) {
    case Json::kNull:
      out += "null";
      return;
    case Json::kBool:
      out += j.b ? "true" : "false";
      return;
    case Json::kNum:
      out += j.s;
      return;
    case Json::kStr:
      escape(out, j.s);
      return;
    case Json::kArr:
      if (j.arr.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < j.arr.size(); ++i) {
        out += pad;
        write(out, j.arr[i], indent + 2);
        out += i + 1 < j.arr.size() ? ",\n" : "\n";
      }
      out += std::string(indent, ' ') + "]";
      return;
    case Json::kObj: {
      if (j.keys.empty()) {
        out += "{}";
        return;
      }
      // Index-like keys are collected with their positions and sorted by number, and the remaining
      // keys are then appended in insertion order. For example, keys "b","10","2","a" print as
      // "2","10","b","a".
      std::vector<std::pair<std::uint64_t, std::size_t>> nums;
      std::vector<std::size_t> order;
      for (std::size_t i = 0; i < j.keys.size(); ++i) {
        std::uint64_t v;
        if (array_index(j.keys[i], v)) nums.emplace_back(v, i);
      }
      // Pairs compare by numeric value first, so "10" comes after "2", unlike a plain string sort.
      std::sort(nums.begin(), nums.end());
      for (auto& [v, i] : nums) order.push_back(i);
      for (std::size_t i = 0; i < j.keys.size(); ++i) {
        std::uint64_t v;
        if (!array_index(j.keys[i], v)) order.push_back(i);
      }
      out += "{\n";
      for (std::size_t k = 0; k < order.size(); ++k) {
        const std::string& key = j.keys[order[k]];
        const Json& val = j.vals[order[k]];
        out += pad;
        escape(out, key);
        out += ": ";
        write(out, val, indent + 2);
        out += k + 1 < order.size() ? ",\n" : "\n";
      }
      out += std::string(indent, ' ') + "}";
      return;
    }
  }
}

// Number -> text as JavaScript prints it.
std::string js_number(double d) {
  // Both zeros print as "0" here; f64 sends negative zero to a string before this is reached.
  if (d == 0) return "0";
  char buf[64];
  // Scientific to_chars without a precision gives the shortest digits that round-trip. For
  // example, 123.45 gives "1.2345e+02".
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exp = std::stoi(sci.substr(e + 1));
  // k is the digit count and n the decimal-point position, so the value is 0.digits × 10^n. For
  // 123.45, digits is "12345", k=5 and n=3.
  int k = static_cast<int>(digits.size()), n = exp + 1;
  std::string out;
  // The cases run in order: pad an integer with zeros (1e20: k=1, n=21); put the point inside the
  // digits (123.45); add leading zeros (0.000001: n=-5); or use an exponent (1e21 gives "1e+21",
  // and 1.5e-7 has n=-6 and gives "1.5e-7").
  if (k <= n && n <= 21) {
    out = digits + std::string(n - k, '0');
  } else if (0 < n && n <= 21) {
    out = digits.substr(0, n) + "." + digits.substr(n);
  } else if (-6 < n && n <= 0) {
    out = "0." + std::string(-n, '0') + digits;
  } else {
    out = digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    out += "e";
    out += (n - 1 >= 0 ? "+" : "-");
    out += std::to_string(std::abs(n - 1));
  }
  return neg ? "-" + out : out;
}

// 2^53−1 is the largest integer a double holds exactly. num_i and num_u print values outside
// ±kSafe as quoted decimal strings so that a JSON reader does not round them.
constexpr std::int64_t kSafe = 9007199254740991LL;

Json num_i(std::int64_t v) {
  if (v >= -kSafe && v <= kSafe) return Json::number(std::to_string(v));
  return Json::str(std::to_string(v));
}
Json num_u(std::uint64_t v) {
  if (v <= static_cast<std::uint64_t>(kSafe)) return Json::number(std::to_string(v));
  return Json::str(std::to_string(v));
}
// NaN, the infinities and negative zero have no JSON number form, so they are emitted as the
// strings "NaN", "Infinity", "-Infinity" and "-0".
Json f64(double d) {
  if (std::isnan(d)) return Json::str("NaN");
  if (std::isinf(d)) return Json::str(d > 0 ? "Infinity" : "-Infinity");
  if (d == 0 && std::signbit(d)) return Json::str("-0");
  return Json::number(js_number(d));
}

// Writes two lowercase hex digits per byte, high nibble first. Empty input gives an empty string.
std::string hex(const Bytes& b) {
  static const char* h = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += h[c >> 4];
    s += h[c & 15];
  }
  return s;
}

// Deeper nesting than this is refused rather than risking the stack on crafted files.
constexpr int kMaxDepth = 256;

// Holds the document reference and the depth state shared by typed and plain. describe_json uses
// one instance for both walks, so a too_deep flag set by either walk survives to the final check.
struct Dumper {
  Document& doc;
  int depth = 0;
  bool too_deep = false;

  // The destructor decrements the depth on every exit, including early returns, so the depth
  // always matches the caller's level. too_deep is never cleared.
  struct Guard {
    Dumper& d;
    explicit Guard(Dumper& x) : d(x) {
      if (++d.depth > kMaxDepth) d.too_deep = true;
    }
    ~Guard() { --d.depth; }
  };

  // Builds {"t": type name, "v": value} with "t" first. Timestamps and counters become numbers
  // through num_i. For an unknown scalar, "t" carries its numeric type code and "v" the hex of its
  // bytes.
  Json typed_scalar(const ScalarValue& v) {
    Json j = Json::object();
    auto tv = [&](const char* t, Json val) {
      j.set("t", Json::str(t));
      j.set("v", std::move(val));
    };
    if (std::holds_alternative<Null>(v))
      tv("null", Json::null());
    else if (auto* b = std::get_if<bool>(&v))
      tv("boolean", Json::boolean(*b));
    else if (auto* i = std::get_if<std::int64_t>(&v))
      tv("int", num_i(*i));
    else if (auto* u = std::get_if<std::uint64_t>(&v))
      tv("uint", num_u(*u));
    else if (auto* d = std::get_if<double>(&v))
      tv("f64", f64(*d));
    else if (auto* s = std::get_if<std::string>(&v))
      tv("str", Json::str(*s));
    else if (auto* by = std::get_if<Bytes>(&v))
      tv("bytes", Json::str(hex(*by)));
    else if (auto* t = std::get_if<Timestamp>(&v))
      tv("timestamp", num_i(t->millis));
    else if (auto* c = std::get_if<Counter>(&v))
      tv("counter", num_i(c->value));
    else if (auto* u = std::get_if<UnknownScalar>(&v))
      tv(("unknown:" + std::to_string(u->type_code)).c_str(), Json::str(hex(u->bytes)));
    return j;
  }

  Json typed(const Value& v) {
    Guard g(*this);
    // Past the limit, this returns null instead of descending. That null stays in the tree, but
    // describe_json then discards the whole tree and returns the error.
    if (too_deep) return Json::null();
    if (auto* o = as_object(v)) {
      Json j = Json::object();
      switch (o->type) {
        case ObjType::Map: {
          j.set("t", Json::str("map"));
          j.set("v", map(o->id));
          break;
        }
        case ObjType::List: {
          j.set("t", Json::str("list"));
          j.set("v", list(o->id));
          break;
        }
        case ObjType::Text: {
          j.set("t", Json::str("text"));
          // A text object is shown as its string, or as "" when doc.text gives nothing.
          j.set("v", Json::str(doc.text(o->id).value_or("")));
          break;
        }
      }
      return j;
    }
    // Any value that is not an object is taken to be a scalar and dereferenced as such.
    return typed_scalar(*as_scalar(v));
  }

  // Adds "conflicts" only when the key or index holds more than one value. Each entry is {"id": op
  // id, "t", "v"}, and typed runs again for every candidate, the winner included. With a single
  // value, winner is returned unchanged.
  Json with_conflicts(Json winner, const std::vector<ValueWithId>& all) {
    if (all.size() > 1) {
      Json arr = Json::array();
      for (auto& c : all) {
        Json e = Json::object();
        e.set("id", Json::str(c.op_id.to_string()));
        Json t = typed(c.value);
        for (std::size_t i = 0; i < t.keys.size(); ++i)
          e.set(std::move(t.keys[i]), std::move(t.vals[i]));
        arr.arr.push_back(std::move(e));
      }
      winner.set("conflicts", std::move(arr));
    }
    return winner;
  }

  // Follows doc.keys order, and write later moves index-like keys to the front. A key for which
  // get yields nothing is skipped.
  Json map(const ObjId& obj) {
    Json out = Json::object();
    for (auto& k : doc.keys(obj)) {
      auto v = doc.get(obj, k);
      if (!v) continue;
      out.set(k, with_conflicts(typed(*v), doc.get_all(obj, k)));
    }
    return out;
  }

  // Visits indexes 0 to length−1 and skips any index for which get yields nothing, so the array
  // can come out shorter than the list length.
  Json list(const ObjId& obj) {
    Json out = Json::array();
    std::size_t n = doc.length(obj);
    for (std::size_t i = 0; i < n; ++i) {
      auto v = doc.get(obj, i);
      if (!v) continue;
      out.arr.push_back(with_conflicts(typed(*v), doc.get_all(obj, i)));
    }
    return out;
  }

  // Walks the same structure as typed but without type tags or conflicts, keeping only the winning
  // value. Any object that is neither Text nor List is treated as a map. An unknown scalar becomes
  // the hex of its bytes, and its type code is dropped.
  Json plain(const Value& v) {
    Guard g(*this);
    if (too_deep) return Json::null();
    if (auto* o = as_object(v)) {
      if (o->type == ObjType::Text) return Json::str(doc.text(o->id).value_or(""));
      if (o->type == ObjType::List) {
        Json out = Json::array();
        std::size_t n = doc.length(o->id);
        for (std::size_t i = 0; i < n; ++i)
          if (auto e = doc.get(o->id, i)) out.arr.push_back(plain(*e));
        return out;
      }
      Json out = Json::object();
      for (auto& k : doc.keys(o->id))
        if (auto e = doc.get(o->id, k)) out.set(k, plain(*e));
      return out;
    }
    const ScalarValue& s = *as_scalar(v);
    if (std::holds_alternative<Null>(s)) return Json::null();
    if (auto* b = std::get_if<bool>(&s)) return Json::boolean(*b);
    if (auto* i = std::get_if<std::int64_t>(&s)) return num_i(*i);
    if (auto* u = std::get_if<std::uint64_t>(&s)) return num_u(*u);
    if (auto* d = std::get_if<double>(&s)) return f64(*d);
    if (auto* st = std::get_if<std::string>(&s)) return Json::str(*st);
    if (auto* by = std::get_if<Bytes>(&s)) return Json::str(hex(*by));
    if (auto* t = std::get_if<Timestamp>(&s)) return num_i(t->millis);
    if (auto* c = std::get_if<Counter>(&s)) return num_i(c->value);
    if (auto* u = std::get_if<UnknownScalar>(&s)) return Json::str(hex(u->bytes));
    return Json::null();
  }
};

}  // namespace

// Members are set in a fixed order: heads, actors, numChanges, numOps, value, plain. Index-like
// reordering only ever affects document keys.
std::expected<std::string, std::string> describe_json(Document& doc) {
  Dumper d{doc};
  Json top = Json::object();
  Json heads = Json::array();
  for (auto& h : doc.get_heads()) heads.arr.push_back(Json::str(h.hex()));
  top.set("heads", std::move(heads));
  std::vector<std::string> actors;
  for (auto& a : doc.authors()) actors.push_back(a.hex());
  // Sorting the hex text makes the output independent of the order in which authors() returns
  // actors.
  std::sort(actors.begin(), actors.end());
  Json ja = Json::array();
  for (auto& a : actors) ja.arr.push_back(Json::str(a));
  top.set("actors", std::move(ja));
  top.set("numChanges", Json::number(std::to_string(doc.change_count())));
  top.set("numOps", Json::number(std::to_string(doc.op_count())));
  top.set("value", Json::object());
  // vals.back() is the "value" object just added, and it is filled in place.
  top.vals.back().set("t", Json::str("map"));
  top.vals.back().set("v", d.map(ROOT));
  top.set("plain", d.plain(ObjectRef{ObjType::Map, ROOT}));
  // Checked only after both walks. If either walk went too deep, the error replaces the whole
  // output.
  if (d.too_deep)
    return std::unexpected("objects nest deeper than " + std::to_string(kMaxDepth) + " levels");
  std::string out;
  write(out, top, 0);
  return out;
}

}  // namespace automerge
