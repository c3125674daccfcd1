// The search catalog that applications fill with their entities, and the provider interface
// through which the host asks them. A catalog maps document ids to a result record and an index
// text; queries find entries by whole words and by fragments of words, ignoring case and accents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_actions/address.hpp"
#include "vesk_actions/resource.hpp"

namespace vesk_ui::search::provider {

// Most hits one page carries, whatever the caller asks for.
inline constexpr std::size_t kMaxPageSize = 256;

// Prefix of a result's action text; the encoded action address follows it.
inline constexpr std::string_view kActionTextPrefix{
    "\x01"
    "action\x1f",
    8};

// What the host shows for one entry and what it runs when the entry is chosen.
struct SearchResult {
  std::string title;
  std::string section;
  // kActionTextPrefix followed by the encoded ActionAddress of the target.
  std::string action;
  std::optional<std::string> subtitle;
  std::optional<std::string> detail;
  uint32_t number = 0;
  // Presentation hint for the host (83: the entry is a conversation or lives in one).
  std::optional<uint8_t> code;

  bool operator==(const SearchResult&) const = default;
};

// The action text for a target address, and the address read back from an action text.
std::string action_text_for(const vesk_actions::ActionAddress& address);
std::optional<vesk_actions::ActionAddress> action_address_of(std::string_view action_text);

// Upsert answers. Failures leave the catalog unchanged.
enum class UpsertStatus : uint8_t {
  EmptyDocumentId = 0,
  MissingActionAddress = 1,
  DocumentIdMismatch = 2,
  RevisionOverflow = 3,
  DocumentOverflow = 4,
  Done = 255,  // also when the same text and result were already there
};

struct SearchHit {
  std::string document_id;
  SearchResult result;
  uint32_t score = 0;
};

// Where the next page of a query starts. Only valid for the catalog revision it was made at and
// for the same query.
struct SearchCursor {
  uint64_t revision = 0;
  uint64_t query_key = 0;
  uint32_t offset = 0;

  bool operator==(const SearchCursor&) const = default;
};

struct SearchPage {
  std::vector<SearchHit> hits;
  // Present when more hits follow.
  std::optional<SearchCursor> next;
  // Every entry the query matched, before max_results.
  std::size_t total = 0;
  // The cursor given was made at another revision or for another query; no hits are answered.
  bool stale = false;
};

struct CatalogStats {
  uint64_t revision = 0;
  std::size_t grams = 0;      // distinct fragment keys indexed
  std::size_t tokens = 0;     // distinct words indexed
  std::size_t documents = 0;  // live entries
};

// Folds case (full case folding) and accents (compatibility decomposition, marks dropped) and
// turns every run of characters that are neither letters nor numbers into one blank. Invalid
// UTF-8 bytes count as separators. The result has no leading or trailing blank.
std::string normalize_search_text(std::string_view text);

// The catalog's state is shared between copies and guarded by a reader-writer lock, so results
// may be handed out while it is being read elsewhere.
class SearchCatalog {
 public:
  explicit SearchCatalog(std::string name);

  const std::string& name() const;

  // Inserts or replaces the entry under document_id. The result must carry an action address
  // whose resource path equals document_id.
  UpsertStatus upsert(std::string_view document_id, std::string_view index_text,
                      const SearchResult& result);

  // Takes the entry under document_id out; false when there is none.
  bool remove(std::string_view document_id);

  // Counter bumped by every insertion, replacement or removal.
  uint64_t revision() const;
  CatalogStats stats() const;

  // Hits of a query, best first (see the ranking rule in provider.cpp). Without a cursor the
  // first page, else the page the cursor points at. A page holds at most page_size hits, capped
  // at kMaxPageSize; over all pages the query offers at most its best max_results hits. A blank
  // query matches nothing.
  SearchPage query_page(std::string_view query, std::optional<SearchCursor> cursor,
                        std::size_t page_size,
                        std::size_t max_results = std::numeric_limits<std::size_t>::max()) const;

  bool cursor_is_current(const SearchCursor& cursor) const;

  // Test support: start the counters close to their limits.
  void set_counters_for_testing(uint64_t revision, uint32_t next_document);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

SearchCatalog new_search_catalog(std::string name);

// The catalog's answer as its raw status number.
uint8_t upsert_search_document(SearchCatalog& catalog, std::string_view document_id,
                               std::string_view index_text, const SearchResult& result);

// What an application offers the host's search. Operations in the host's order.
class SearchProvider {
 public:
  virtual ~SearchProvider() = default;

  // Identifier of a provider the host treats specially; none for applications.
  virtual std::optional<std::string> search_provider_id() const { return std::nullopt; }
  virtual std::string search_provider_name() const = 0;
  // Number of searchable entries, when known.
  virtual std::optional<uint64_t> search_stats() const = 0;
  virtual bool search_cursor_is_current(const SearchCursor& cursor) const = 0;
  // First page with the largest page size.
  virtual std::vector<SearchHit> search_first_page(std::string_view query) const {
    return search_first_page_limited(query, kMaxPageSize);
  }
  virtual std::vector<SearchHit> search_first_page_limited(std::string_view query,
                                                           std::size_t limit) const = 0;
  virtual SearchPage search_query_page(std::string_view query, std::optional<SearchCursor> cursor,
                                       std::size_t page_size, std::size_t max_results) const = 0;
  // The resource a chosen hit leads to, or none when its object is gone.
  virtual std::optional<vesk_actions::Resource> search_resource_for_hit(
      const vesk_actions::ActionAddress& hit) const = 0;
};

}  // namespace vesk_ui::search::provider
