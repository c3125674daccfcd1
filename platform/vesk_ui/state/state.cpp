/*
 * Wraps the document with its persistent store: flush commits edits and appends the incremental
 * save each turn, starting a background compaction when enough has piled up, while
 * flush_and_compact and the destructor write a full save by rename on this thread.
 */
#include "vesk_ui/state/state.hpp"

#include <spdlog/spdlog.h>

namespace vesk_ui::state {

State::State() : local_(std::make_unique<LocalStore>()) {}

State::State(persist::Opened opened)
    : document_(std::move(opened.document)), store_(std::move(opened.store)) {
  if (!store_) {
    local_ = std::make_unique<LocalStore>();
    return;
  }
  std::string note;
  // A problem reading the local texts is only warned about; the state still opens.
  local_ = std::make_unique<LocalStore>(store_->directory() / persist::kLocalStoreFileName, &note);
  if (!note.empty()) spdlog::warn("{}", note);
}

State::~State() {
  if (!store_) return;
  if (auto r = flush_and_compact(); !r) spdlog::error("saving the document failed: {}", r.error());
}

State::State(State&&) noexcept = default;
State& State::operator=(State&&) noexcept = default;

std::expected<void, std::string> State::flush() {
  if (local_) local_->flush();
  document_.commit();
  if (!store_) {
    (void)document_.save_incremental();  // keeps the unsaved set from growing
    return {};
  }
  // A failed append keeps its chunks in the store and writes them first next time.
  auto appended = store_->append(document_.save_incremental());
  // Taken on every flush, so a background error is cleared even when the append's own error is the
  // one returned.
  auto background_error = store_->take_background_error();
  if (!appended) return appended;
  if (store_->wants_compaction()) store_->start_compaction();
  if (background_error) return std::unexpected(*background_error);
  return {};
}

std::expected<void, std::string> State::flush_and_compact() {
  if (auto r = flush(); !r) return r;
  if (!store_) return {};
  if (auto r = local_->sync(); !r) spdlog::error("saving the local store failed: {}", r.error());
  // Nothing appended since the last compaction and none running: the file already holds everything
  // and needs only flushing to disk.
  if (store_->appends_since_compaction() == 0 && !store_->compaction_running())
    return store_->sync();
  const auto bytes = document_.save();
  const auto memo = document_.memo_of_save(bytes);
  return store_->compact(bytes, memo ? &*memo : nullptr);
}

}  // namespace vesk_ui::state
