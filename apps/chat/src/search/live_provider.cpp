/*
 * Serves chat search from a shared LiveSearchState and applies catalog changes on a writer thread.
 * LiveChatSearchProvider forwards queries, stats and cursor checks to the state's catalog. It
 * resolves a chosen hit through resource_for_hit, with lookups into the state's lists and message
 * map. CatalogWriter applies small batches on the caller when nothing is pending and otherwise
 * queues them for run(), which applies them in order and reports idle only once the queue is
 * drained.
 */
#include "search/live_provider.hpp"

#include <algorithm>
#include <utility>

namespace chat {

namespace {

template <class T>
const T* find_by_id(const std::vector<T>& items, std::string_view id) {
  // The first match from the front wins, and the returned pointer points into `items`.
  auto it = std::find_if(items.begin(), items.end(), [&](const T& x) { return x.id == id; });
  return it == items.end() ? nullptr : &*it;
}

}  // namespace

std::string LiveChatSearchProvider::search_provider_name() const {
  return "Chat";
}

std::optional<std::uint64_t> LiveChatSearchProvider::search_stats() const {
  return static_cast<std::uint64_t>(state_->catalog.stats().documents);
}

bool LiveChatSearchProvider::search_cursor_is_current(const search::SearchCursor& cursor) const {
  return state_->catalog.cursor_is_current(cursor);
}

std::vector<search::SearchHit> LiveChatSearchProvider::search_first_page_limited(
    std::string_view query, std::size_t limit) const {
  // The result cap is the smaller of `limit` and kMaxPageSize, so a larger limit is cut down to
  // that constant; only the first page's hits are returned.
  return state_->catalog
      .query_page(query, std::nullopt, search::kMaxPageSize, std::min(limit, search::kMaxPageSize))
      .hits;
}

search::SearchPage LiveChatSearchProvider::search_query_page(
    std::string_view query, std::optional<search::SearchCursor> cursor, std::size_t page_size,
    std::size_t max_results) const {
  return state_->catalog.query_page(query, cursor, page_size, max_results);
}

std::optional<vesk_actions::Resource> LiveChatSearchProvider::search_resource_for_hit(
    const vesk_actions::ActionAddress& hit) const {
  const LiveSearchState& s = *state_;
  // The lambdas capture `s` by reference, so `find` is used only within this call.
  HitLookup find;
  find.workspace = [&](std::string_view id) { return find_by_id(s.workspaces, id); };
  find.channel = [&](std::string_view id) { return find_by_id(s.channels, id); };
  find.category = [&](std::string_view id) { return find_by_id(s.categories, id); };
  find.person = [&](std::string_view id) { return find_by_id(s.users, id); };
  find.message = [&](std::string_view id) -> std::optional<HitMessage> {
    // The map is keyed by std::string, so the id is copied into one for the lookup.
    auto it = s.messages.find(std::string(id));
    if (it == s.messages.end()) return std::nullopt;
    return it->second;
  };
  return resource_for_hit(hit, find);
}

void apply_catalog_op(search::SearchCatalog& catalog, const CatalogOp& op) {
  if (const auto* up = std::get_if<CatalogUpsert>(&op)) {
    // Failures only leave the entry out.
    (void)search::upsert_search_document(catalog, up->entry.document_id, up->entry.index_text,
                                         up->entry.result);
  } else {
    (void)catalog.remove(std::get<CatalogRemove>(op).document_id);
  }
}

// thread_ is declared last, so run() starts only after every other member has been built.
CatalogWriter::CatalogWriter(search::SearchCatalog catalog, std::function<void()> on_idle)
    : catalog_(std::move(catalog)), on_idle_(std::move(on_idle)), thread_([this] { run(); }) {}

CatalogWriter::~CatalogWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void CatalogWriter::apply(std::vector<CatalogOp> ops, std::size_t inline_up_to) {
  if (ops.empty()) return;
  {
    std::lock_guard lock(mutex_);
    // Only this thread hands work in, so the writer stays idle while the ops are applied here.
    if (busy_ || !queue_.empty() || ops.size() > inline_up_to) {
      queue_.push_back(std::move(ops));
      busy_ = true;
      work_.notify_one();
      return;
    }
  }
  for (const auto& op : ops) apply_catalog_op(catalog_, op);
}

bool CatalogWriter::idle() const {
  std::lock_guard lock(mutex_);
  return !busy_;
}

bool CatalogWriter::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return done_.wait_for(lock, timeout, [this] { return !busy_; });
}

void CatalogWriter::run() {
  for (;;) {
    std::vector<CatalogOp> batch;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      batch = std::move(queue_.front());
      queue_.pop_front();
    }
    // The batch is applied outside the lock, so apply() and idle() are not blocked meanwhile.
    for (const auto& op : batch) apply_catalog_op(catalog_, op);
    bool now_idle = false;
    {
      std::lock_guard lock(mutex_);
      // busy_ stays set if another batch arrived during this one, and the loop takes that batch
      // next.
      if (queue_.empty()) {
        busy_ = false;
        now_idle = true;
      }
    }
    if (now_idle) {
      // on_idle_ is called after the lock is released, so it may call idle() without deadlocking.
      done_.notify_all();
      if (on_idle_) on_idle_();
    }
  }
}

}  // namespace chat
