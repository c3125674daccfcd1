#include "vesk_ui/search/provider.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace vesk_ui::search::provider {

// Ranking rule. Every query word (after normalisation) must occur in an entry's index text,
// inside one word of it. Each query word scores by its best occurrence:
//   4  the whole word of the entry ("anna" in "anna smith"),
//   2  the start of a word ("crit" in "critique"),
//   1  anywhere else inside a word ("crit" in "design-crit" is a word of its own, so 4; "rit" 1).
// The entry's score is the sum, plus 16 when its whole index text equals the query and 8 when the
// text begins with the query's words, the last one complete ("anna" in "anna smith", not in
// "annals"). Entries sort by score (higher first), then by the byte position of
// the first query word's earliest occurrence (earlier first: names lead index texts), then by
// text length (shorter first), then by insertion order.
//
// Query words of one or two characters are too short to tell much: they only match at the start
// of a word. Longer words are looked up through the 3-character fragments ("grams") of the
// entries' words, then checked against the text.

namespace {

constexpr uint32_t kScoreExact = 4;
constexpr uint32_t kScorePrefix = 2;
constexpr uint32_t kScoreInfix = 1;
constexpr uint32_t kScoreWholeText = 16;
constexpr uint32_t kScoreTextPrefix = 8;

using Postings = std::vector<uint32_t>;

// Decodes the code points of a normalised (hence valid) UTF-8 word.
void code_points(std::string_view word, std::vector<uint32_t>& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(word.data());
  std::size_t i = 0, n = word.size();
  while (i < n) {
    unsigned char c = p[i];
    uint32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if (c < 0xe0) {
      cp = c & 0x1f, len = 2;
    } else if (c < 0xf0) {
      cp = c & 0x0f, len = 3;
    } else {
      cp = c & 0x07, len = 4;
    }
    for (std::size_t k = 1; k < len && i + k < n; ++k) cp = (cp << 6) | (p[i + k] & 0x3f);
    out.push_back(cp);
    i += len;
  }
}

uint64_t gram_key(uint32_t a, uint32_t b, uint32_t c) {
  return (uint64_t{a} << 42) | (uint64_t{b} << 21) | uint64_t{c};
}

template <class F>
void for_each_word(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) f(text.substr(start, end - start));
    start = end + 1;
  }
}

// Distinct gram keys of all words of a normalised text, sorted.
void gram_keys(std::string_view text, std::vector<uint64_t>& keys) {
  keys.clear();
  thread_local std::vector<uint32_t> cps;
  for_each_word(text, [&](std::string_view word) {
    if (word.size() < 3) return;
    code_points(word, cps);
    for (std::size_t i = 0; i + 2 < cps.size(); ++i)
      keys.push_back(gram_key(cps[i], cps[i + 1], cps[i + 2]));
  });
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

void distinct_words(std::string_view text, std::vector<std::string_view>& words) {
  words.clear();
  for_each_word(text, [&](std::string_view w) { words.push_back(w); });
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
}

uint64_t fnv1a64(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

void erase_sorted(Postings& list, uint32_t value) {
  auto it = std::lower_bound(list.begin(), list.end(), value);
  if (it != list.end() && *it == value) list.erase(it);
}

Postings intersect(const Postings& a, const Postings& b) {
  Postings out;
  out.reserve(std::min(a.size(), b.size()));
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Gram key to postings, open addressing with linear probing: the catalog is rebuilt often and
// this table takes most of the inserts. Keys use 63 bits, so all ones marks a free slot. Lists
// emptied by removals keep their slot and count as absent.
class GramIndex {
 public:
  Postings& at(uint64_t key) {
    if ((lists_.size() + 1) * 2 > keys_.size()) grow();
    std::size_t i = slot_of(key);
    if (keys_[i] == kFree) {
      keys_[i] = key;
      slots_[i] = static_cast<uint32_t>(lists_.size());
      lists_.emplace_back();
    }
    return lists_[slots_[i]];
  }
  const Postings* find(uint64_t key) const {
    if (keys_.empty()) return nullptr;
    std::size_t i = slot_of(key);
    if (keys_[i] == kFree || lists_[slots_[i]].empty()) return nullptr;
    return &lists_[slots_[i]];
  }
  Postings* find(uint64_t key) {
    return const_cast<Postings*>(static_cast<const GramIndex*>(this)->find(key));
  }
  void add(uint64_t key, uint32_t ordinal) {
    auto& list = at(key);
    if (list.empty()) ++non_empty_;
    list.push_back(ordinal);
  }
  void remove(uint64_t key, uint32_t ordinal) {
    auto* list = find(key);
    if (!list) return;
    auto it = std::lower_bound(list->begin(), list->end(), ordinal);
    if (it == list->end() || *it != ordinal) return;
    list->erase(it);
    if (list->empty()) --non_empty_;
  }
  std::size_t size() const { return non_empty_; }

 private:
  static constexpr uint64_t kFree = ~uint64_t{0};

  std::size_t slot_of(uint64_t key) const {
    std::size_t mask = keys_.size() - 1;
    std::size_t i = static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> 32) & mask;
    while (keys_[i] != kFree && keys_[i] != key) i = (i + 1) & mask;
    return i;
  }
  void grow() {
    std::vector<uint64_t> old_keys = std::move(keys_);
    std::vector<uint32_t> old_slots = std::move(slots_);
    std::size_t capacity = old_keys.empty() ? 1024 : old_keys.size() * 2;
    keys_.assign(capacity, kFree);
    slots_.assign(capacity, 0);
    for (std::size_t i = 0; i < old_keys.size(); ++i) {
      if (old_keys[i] == kFree) continue;
      std::size_t j = slot_of(old_keys[i]);
      keys_[j] = old_keys[i];
      slots_[j] = old_slots[i];
    }
  }

  std::vector<uint64_t> keys_;
  std::vector<uint32_t> slots_;
  std::vector<Postings> lists_;
  std::size_t non_empty_ = 0;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The best occurrence class of a query word in a normalised text, and where it first occurs.
struct Match {
  uint32_t score = 0;
  std::size_t first = std::string_view::npos;
};

Match match_word(std::string_view text, std::string_view word, bool prefix_only) {
  Match m;
  std::size_t pos = text.find(word);
  while (pos != std::string_view::npos) {
    bool at_start = pos == 0 || text[pos - 1] == ' ';
    bool at_end = pos + word.size() == text.size() || text[pos + word.size()] == ' ';
    uint32_t s = at_start ? (at_end ? kScoreExact : kScorePrefix) : (prefix_only ? 0 : kScoreInfix);
    if (s > 0) {
      if (m.first == std::string_view::npos) m.first = pos;
      m.score = std::max(m.score, s);
      if (m.score == kScoreExact) break;
    }
    pos = text.find(word, pos + 1);
  }
  return m;
}

}  // namespace

struct SearchCatalog::State {
  struct Entry {
    std::string document_id;
    std::string text;  // normalised index text
    SearchResult result;
    bool live = false;
  };

  std::string name;
  mutable std::shared_mutex mutex;
  uint64_t revision = 0;
  uint64_t max_revision = std::numeric_limits<uint64_t>::max();
  // Ordinal of the next inserted entry; postings hold ordinals in increasing order.
  uint32_t next_document = 0;
  uint32_t first_ordinal = 0;
  std::size_t live = 0;
  std::vector<Entry> entries;  // index: ordinal - first_ordinal
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> by_id;
  GramIndex grams;
  // Ordered, so that the words a short query word begins are one range.
  std::map<std::string, Postings, std::less<>> tokens;

  Entry& entry(uint32_t ordinal) { return entries[ordinal - first_ordinal]; }
  const Entry& entry(uint32_t ordinal) const { return entries[ordinal - first_ordinal]; }

  void index_grams(uint32_t ordinal, std::string_view text) {
    thread_local std::vector<uint64_t> keys;
    gram_keys(text, keys);
    for (auto k : keys) grams.add(k, ordinal);
  }

  void index_tokens(uint32_t ordinal, std::string_view text) {
    thread_local std::vector<std::string_view> words;
    distinct_words(text, words);
    for (auto w : words) {
      auto it = tokens.find(w);
      if (it == tokens.end()) it = tokens.emplace(std::string(w), Postings{}).first;
      it->second.push_back(ordinal);
    }
  }

  void remove_postings(uint32_t ordinal, std::string_view text) {
    std::vector<uint64_t> keys;
    gram_keys(text, keys);
    for (auto k : keys) grams.remove(k, ordinal);
    std::vector<std::string_view> words;
    distinct_words(text, words);
    for (auto w : words) {
      auto it = tokens.find(w);
      if (it == tokens.end()) continue;
      erase_sorted(it->second, ordinal);
      if (it->second.empty()) tokens.erase(it);
    }
  }

  // Entries that hold the query word somewhere it may match (checked again while scoring).
  Postings candidates(std::string_view word, std::size_t code_point_count) const {
    if (code_point_count < 3) {
      // A short word begins many words, whose lists overlap: marks over the entries merge them
      // in one pass, where sorting their concatenation cost most of a query.
      thread_local std::vector<uint8_t> marked;
      marked.assign(entries.size(), 0);
      std::size_t count = 0;
      for (auto it = tokens.lower_bound(word); it != tokens.end() && it->first.starts_with(word);
           ++it) {
        for (uint32_t ordinal : it->second) {
          auto& m = marked[ordinal - first_ordinal];
          count += m == 0;
          m = 1;
        }
      }
      Postings out;
      out.reserve(count);
      for (std::size_t i = 0; i < marked.size() && out.size() < count; ++i)
        if (marked[i]) out.push_back(static_cast<uint32_t>(i) + first_ordinal);
      return out;
    }
    std::vector<uint64_t> keys;
    gram_keys(word, keys);
    std::vector<const Postings*> lists;
    for (auto k : keys) {
      const Postings* list = grams.find(k);
      if (!list) return {};
      lists.push_back(list);
    }
    std::sort(lists.begin(), lists.end(), [](auto* a, auto* b) { return a->size() < b->size(); });
    Postings out = *lists.front();
    for (std::size_t i = 1; i < lists.size() && !out.empty(); ++i) out = intersect(out, *lists[i]);
    return out;
  }
};

std::string action_text_for(const vesk_actions::ActionAddress& address) {
  std::string out(kActionTextPrefix);
  out += address.encode();
  return out;
}

std::optional<vesk_actions::ActionAddress> action_address_of(std::string_view action_text) {
  if (!action_text.starts_with(kActionTextPrefix)) return std::nullopt;
  auto parsed = vesk_actions::ActionAddress::parse(action_text.substr(kActionTextPrefix.size()));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

SearchCatalog::SearchCatalog(std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
}

const std::string& SearchCatalog::name() const {
  return state_->name;
}

UpsertStatus SearchCatalog::upsert(std::string_view document_id, std::string_view index_text,
                                   const SearchResult& result) {
  if (document_id.empty()) return UpsertStatus::EmptyDocumentId;
  auto address = action_address_of(result.action);
  if (!address) return UpsertStatus::MissingActionAddress;
  if (address->resource_path != document_id) return UpsertStatus::DocumentIdMismatch;

  std::string text = normalize_search_text(index_text);
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  auto existing = s.by_id.find(document_id);
  if (existing != s.by_id.end()) {
    const auto& old = s.entry(existing->second);
    if (old.text == text && old.result == result) return UpsertStatus::Done;
  }
  if (s.revision == s.max_revision) return UpsertStatus::RevisionOverflow;
  if (s.next_document == std::numeric_limits<uint32_t>::max())
    return UpsertStatus::DocumentOverflow;

  // A replaced entry gets a fresh ordinal so that postings stay sorted by appending.
  if (existing != s.by_id.end()) {
    auto& old = s.entry(existing->second);
    s.remove_postings(existing->second, old.text);
    old = State::Entry{};
    --s.live;
  }
  uint32_t ordinal = s.next_document++;
  s.index_grams(ordinal, text);
  s.index_tokens(ordinal, text);
  s.entries.push_back(State::Entry{std::string(document_id), std::move(text), result, true});
  if (existing != s.by_id.end()) {
    existing->second = ordinal;
  } else {
    s.by_id.emplace(std::string(document_id), ordinal);
  }
  ++s.live;
  ++s.revision;
  return UpsertStatus::Done;
}

bool SearchCatalog::remove(std::string_view document_id) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  auto existing = s.by_id.find(document_id);
  if (existing == s.by_id.end()) return false;
  auto& old = s.entry(existing->second);
  s.remove_postings(existing->second, old.text);
  old = State::Entry{};
  s.by_id.erase(existing);
  --s.live;
  // Cursors made before the removal would skip or repeat hits.
  if (s.revision < s.max_revision) ++s.revision;
  return true;
}

uint64_t SearchCatalog::revision() const {
  std::shared_lock lock(state_->mutex);
  return state_->revision;
}

CatalogStats SearchCatalog::stats() const {
  std::shared_lock lock(state_->mutex);
  return CatalogStats{state_->revision, state_->grams.size(), state_->tokens.size(), state_->live};
}

bool SearchCatalog::cursor_is_current(const SearchCursor& cursor) const {
  return cursor.revision == revision();
}

SearchPage SearchCatalog::query_page(std::string_view query, std::optional<SearchCursor> cursor,
                                     std::size_t page_size, std::size_t max_results) const {
  SearchPage page;
  std::size_t limit = std::min(page_size, kMaxPageSize);
  std::string normalized = normalize_search_text(query);
  uint64_t query_key = fnv1a64(normalized);
  const State& s = *state_;
  std::shared_lock lock(s.mutex);
  if (cursor && (cursor->revision != s.revision || cursor->query_key != query_key)) {
    page.stale = true;
    return page;
  }
  if (normalized.empty()) return page;

  std::vector<std::string_view> words;
  distinct_words(normalized, words);
  struct Word {
    std::string_view text;
    bool prefix_only;
  };
  std::vector<Word> query_words;
  std::vector<uint32_t> cps;
  std::vector<Postings> lists;
  for (auto w : words) {
    code_points(w, cps);
    bool short_word = cps.size() < 3;
    query_words.push_back({w, short_word});
    lists.push_back(s.candidates(w, cps.size()));
    if (lists.back().empty()) return page;
  }
  std::sort(lists.begin(), lists.end(), [](auto& a, auto& b) { return a.size() < b.size(); });
  Postings found = std::move(lists.front());
  for (std::size_t i = 1; i < lists.size() && !found.empty(); ++i)
    found = intersect(found, lists[i]);

  // The first word as the user typed it decides the position tie-break.
  std::string_view lead = std::string_view(normalized).substr(0, normalized.find(' '));

  struct Ranked {
    uint32_t score;
    std::size_t position;
    std::size_t length;
    uint32_t ordinal;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(found.size());
  const bool lead_prefix_only = lead.size() < 3;
  for (uint32_t ordinal : found) {
    const auto& e = s.entry(ordinal);
    uint32_t score = 0;
    bool all = true;
    // The lead word's position comes from its own match where it is matched the same way.
    std::optional<std::size_t> lead_first;
    for (const auto& w : query_words) {
      auto m = match_word(e.text, w.text, w.prefix_only);
      if (m.score == 0) {
        all = false;
        break;
      }
      score += m.score;
      if (w.text == lead && w.prefix_only == lead_prefix_only) lead_first = m.first;
    }
    if (!all) continue;
    if (e.text == normalized) {
      score += kScoreWholeText;
    } else if (e.text.size() > normalized.size() && e.text.starts_with(normalized) &&
               e.text[normalized.size()] == ' ') {
      score += kScoreTextPrefix;
    }
    if (!lead_first) lead_first = match_word(e.text, lead, lead_prefix_only).first;
    ranked.push_back({score, *lead_first, e.text.size(), ordinal});
  }

  page.total = ranked.size();
  std::size_t offered = std::min(ranked.size(), max_results);
  std::size_t offset = cursor ? cursor->offset : 0;
  if (offset >= offered || limit == 0) return page;
  std::size_t end = std::min(offered, offset + limit);
  auto better = [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.position != b.position) return a.position < b.position;
    if (a.length != b.length) return a.length < b.length;
    return a.ordinal < b.ordinal;
  };
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(end), ranked.end(),
                    better);
  page.hits.reserve(end - offset);
  for (std::size_t i = offset; i < end; ++i) {
    const auto& e = s.entry(ranked[i].ordinal);
    page.hits.push_back(SearchHit{e.document_id, e.result, ranked[i].score});
  }
  if (end < offered) page.next = SearchCursor{s.revision, query_key, static_cast<uint32_t>(end)};
  return page;
}

void SearchCatalog::set_counters_for_testing(uint64_t revision, uint32_t next_document) {
  std::unique_lock lock(state_->mutex);
  if (!state_->entries.empty()) return;
  state_->revision = revision;
  state_->next_document = next_document;
  state_->first_ordinal = next_document;
}

SearchCatalog new_search_catalog(std::string name) {
  return SearchCatalog(std::move(name));
}

uint8_t upsert_search_document(SearchCatalog& catalog, std::string_view document_id,
                               std::string_view index_text, const SearchResult& result) {
  return static_cast<uint8_t>(catalog.upsert(document_id, index_text, result));
}

}  // namespace vesk_ui::search::provider
