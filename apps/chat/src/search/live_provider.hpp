// The chat's search kept up to date as the workspace changes, instead of built whole at every
// request: a catalog that outlives the providers handed to the host, the lists a chosen hit is
// resolved against, and a writer thread that indexes large batches of entries off the UI thread.
// A provider costs nothing to hand out and nothing to drop, however many messages it searches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "search/provider.hpp"

namespace chat {

// What the live catalog holds beside its entries. The catalog may be read from any thread (it
// has its own lock); the lists are written and read on the UI thread only.
struct LiveSearchState {
  search::SearchCatalog catalog = search::new_search_catalog("Chat");
  std::vector<Workspace> workspaces;
  std::vector<Channel> channels;
  std::vector<Category> categories;
  std::vector<Person> users;
  std::unordered_map<std::string, HitMessage> messages;  // by id
};

// A provider over the live state. Queries may run on any thread; search_resource_for_hit on the
// UI thread only.
class LiveChatSearchProvider final : public search::SearchProvider {
 public:
  explicit LiveChatSearchProvider(std::shared_ptr<const LiveSearchState> state)
      : state_(std::move(state)) {}

  std::string search_provider_name() const override;
  std::optional<std::uint64_t> search_stats() const override;
  bool search_cursor_is_current(const search::SearchCursor& cursor) const override;
  std::vector<search::SearchHit> search_first_page_limited(std::string_view query,
                                                           std::size_t limit) const override;
  search::SearchPage search_query_page(std::string_view query,
                                       std::optional<search::SearchCursor> cursor,
                                       std::size_t page_size,
                                       std::size_t max_results) const override;
  std::optional<vesk_actions::Resource> search_resource_for_hit(
      const vesk_actions::ActionAddress& hit) const override;

 private:
  std::shared_ptr<const LiveSearchState> state_;
};

// One change of the catalog.
struct CatalogUpsert {
  OwnedSearchEntry entry;
};
struct CatalogRemove {
  std::string document_id;
};
using CatalogOp = std::variant<CatalogUpsert, CatalogRemove>;

// Applies batches of changes to a catalog on a thread of its own, in the order they were handed
// in. `on_idle` runs on that thread each time it has applied everything handed in (the app wakes
// the window there, so that a search waiting for the whole catalog asks again).
class CatalogWriter {
 public:
  CatalogWriter(search::SearchCatalog catalog, std::function<void()> on_idle);
  ~CatalogWriter();
  CatalogWriter(const CatalogWriter&) = delete;
  CatalogWriter& operator=(const CatalogWriter&) = delete;

  // Applies `ops` now on the calling thread when nothing handed in earlier is still waiting and
  // there are at most `inline_up_to` of them; otherwise hands them to the writer thread.
  void apply(std::vector<CatalogOp> ops, std::size_t inline_up_to);
  // True when everything handed in has been applied.
  bool idle() const;
  // Waits until idle or `timeout` passed; true when idle.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  void run();

  search::SearchCatalog catalog_;
  std::function<void()> on_idle_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  mutable std::condition_variable done_;
  std::deque<std::vector<CatalogOp>> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

void apply_catalog_op(search::SearchCatalog& catalog, const CatalogOp& op);

}  // namespace chat
