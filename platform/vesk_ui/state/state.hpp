// The host's UI state: the workspace document, its persistence and the action executor's
// transport. Owned by the host and lent to the app's operations; the app never owns it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "automerge/document.hpp"
#include "vesk_actions/executor.hpp"
#include "vesk_actions/registry.hpp"
#include "vesk_ui/state/local_store.hpp"
#include "vesk_ui/state/persist.hpp"

namespace vesk_ui::state {

class State {
 public:
  // A fresh state with an empty document and no persistence (screenshots, tests).
  State();
  // A state over an opened store.
  explicit State(persist::Opened opened);
  ~State();
  State(State&&) noexcept;
  State& operator=(State&&) noexcept;

  automerge::Document& document() { return document_; }
  const automerge::Document& document() const { return document_; }
  const automerge::ActorId& actor_id() const { return document_.actor(); }
  std::vector<automerge::ChangeHash> heads() { return document_.get_heads(); }
  vesk_actions::LocalTransport& executor() { return transport_; }
  // The decoders the app registered at start-up (owned by the host's App); none in a bare state.
  const vesk_actions::ActionRegistry* action_registry() const { return registry_; }
  void set_action_registry(const vesk_actions::ActionRegistry* registry) { registry_ = registry; }

  // The other workspace users whose program is running and reached from here, as the member
  // links tell it (the host keeps it current); none when the program has no members at all, and
  // then the document's statuses stand as they are.
  const std::optional<std::set<std::string>>& live_users() const { return live_users_; }
  void set_live_users(std::optional<std::set<std::string>> users) { live_users_ = std::move(users); }

  // What the program keeps for its own user beside the document and never replicates (the
  // composers' drafts): in the data directory with persistence, in memory without.
  LocalStore& local() { return *local_; }
  const LocalStore& local() const { return *local_; }

  bool is_persistent() const { return store_ != nullptr; }
  const persist::Store* store() const { return store_.get(); }

  // Commits open edits and appends every new change to the store, where a crash of the program
  // cannot lose it; the store's syncer thread flushes it to disk right after. Now and then it
  // starts a compaction of the store on a worker thread, so it never rewrites the whole document
  // itself and never waits on the disk. The host calls it at the end of every turn.
  // The local store's changes are handed to its writer as well.
  std::expected<void, std::string> flush();
  // flush, then a final compaction on this thread, and everything on disk (the local store
  // too); the store stays open.
  std::expected<void, std::string> flush_and_compact();
  // The store, for tests and tools that steer its compaction; null without persistence.
  persist::Store* store_mut() { return store_.get(); }

 private:
  automerge::Document document_;
  std::unique_ptr<persist::Store> store_;
  std::unique_ptr<LocalStore> local_;
  vesk_actions::LocalTransport transport_;
  const vesk_actions::ActionRegistry* registry_ = nullptr;
  std::optional<std::set<std::string>> live_users_;
};

}  // namespace vesk_ui::state
