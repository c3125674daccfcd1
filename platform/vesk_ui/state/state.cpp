#include "vesk_ui/state/state.hpp"

#include <spdlog/spdlog.h>

namespace vesk_ui::state {

State::State() = default;

State::State(persist::Opened opened)
    : document_(std::move(opened.document)), store_(std::move(opened.store)) {}

State::~State() {
  if (!store_) return;
  if (auto r = flush_and_compact(); !r) spdlog::error("saving the document failed: {}", r.error());
}

State::State(State&&) noexcept = default;
State& State::operator=(State&&) noexcept = default;

std::expected<void, std::string> State::flush() {
  document_.commit();
  if (!store_) {
    (void)document_.save_incremental();  // keeps the unsaved set from growing
    return {};
  }
  auto chunks = document_.save_incremental();
  if (needs_full_save_ || store_->wants_compaction()) {
    auto r = store_->compact(document_.save());
    needs_full_save_ = !r.has_value();
    return r;
  }
  if (auto r = store_->append(chunks); !r) {
    needs_full_save_ = true;
    return r;
  }
  return {};
}

std::expected<void, std::string> State::flush_and_compact() {
  if (auto r = flush(); !r) return r;
  if (!store_ || store_->appends_since_compaction() == 0) return {};
  auto r = store_->compact(document_.save());
  needs_full_save_ = !r.has_value();
  return r;
}

}  // namespace vesk_ui::state
