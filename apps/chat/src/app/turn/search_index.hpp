// The app's search, kept up to date turn by turn from what the refresh read, so that the host's
// palette and the desktop's search open onto it at once over any number of messages. After each
// refresh the index notes what changed: the small lists (workspaces, channels, categories, people)
// are compared whole; messages follow the refresh cache's patches (a channel read afresh is
// indexed again from its start, replaced and appended records one by one). Entries are written a
// share per turn on the UI thread; a small batch goes into the catalog at once (a search right
// after a send finds the message), a large one through the catalog's writer thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/turn/refresh_cache.hpp"
#include "search/live_provider.hpp"

namespace chat {

class SearchIndex {
 public:
  // `wake` runs on the writer thread when it has caught up.
  explicit SearchIndex(std::function<void()> wake = {});

  // Notes what the last refresh changed.
  void take_in(const RefreshCache& cache);
  // Writes the noted entries until `deadline` (a few at least). True while some are left.
  bool write_some(const RefreshCache& cache, std::chrono::steady_clock::time_point deadline);
  // Entries noted but not written yet (UI thread work left).
  bool has_work() const { return !work_.empty(); }
  // Everything noted is in the catalog.
  bool complete() const { return work_.empty() && writer_.idle(); }
  // Waits for the writer thread to catch up (tests and benchmarks).
  bool wait_written(std::chrono::milliseconds timeout) const { return writer_.wait_idle(timeout); }

  // A provider over the live catalog; cheap to make and to drop.
  std::unique_ptr<search::SearchProvider> provider() const;

  // A batch this small goes into the catalog on the UI thread.
  static constexpr std::size_t kInlineUpTo = 256;
  // A turn's share of writing entries.
  static constexpr std::chrono::milliseconds kWriteBudget{3};

 private:
  // What is still to be indexed of one channel's messages.
  struct ChannelWork {
    bool full = false;  // every position from `next` on, then the ids not met are swept
    bool started = false;
    std::size_t next = 0;
    std::set<std::size_t> positions;           // single records read again
    std::optional<std::size_t> append_from;  // records added from here on
  };
  // Per channel: the ids indexed and the pass that last met each (a full pass sweeps the rest).
  struct Indexed {
    std::unordered_map<std::string, std::uint64_t> ids;
    std::uint64_t pass = 0;
  };

  static ChannelWork whole_channel();
  void take_in_lists(const RefreshCache& cache, std::vector<CatalogOp>& ops);
  void emit_message(const Channel& channel, const Message& m, Indexed& indexed,
                    std::vector<CatalogOp>& ops);
  void forget_channel(const std::string& channel, std::vector<CatalogOp>& ops);
  std::string_view workspace_name(std::string_view id) const;
  std::string_view author_name(std::string_view id) const;

  std::shared_ptr<LiveSearchState> state_ = std::make_shared<LiveSearchState>();
  std::set<std::string> small_ids_;  // entries of the small lists in the catalog
  std::unordered_map<std::string, std::string> user_names_;
  // What a message entry takes from its channel: kind, name and workspace name.
  std::unordered_map<std::string, std::string> channel_context_;
  std::unordered_map<std::string, Indexed> indexed_;
  std::map<std::string, ChannelWork, std::less<>> work_;
  // Last: it stops before the rest goes.
  CatalogWriter writer_;
};

}  // namespace chat
