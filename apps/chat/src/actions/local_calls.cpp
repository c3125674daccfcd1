/*
 * Keeps a process-wide list of weak pointers to LocalCallActions followers. After each successful
 * apply, note_applied_chat_action walks the list and appends a call action to every follower of
 * that document with no live Own guard, and take drains a follower's actions. One mutex guards the
 * list and every follower's fields.
 */
#include "actions/local_calls.hpp"

#include <algorithm>
#include <mutex>

namespace chat {
namespace {

// Only the UI thread applies actions, but the followers are made and dropped wherever apps are.
std::mutex g_mutex;
std::vector<std::weak_ptr<LocalCallActions>>& followers() {
  static std::vector<std::weak_ptr<LocalCallActions>> list;
  return list;
}

bool is_call_action(const ChatAction& action) {
  return std::holds_alternative<ChatAction::JoinCall>(action.value) ||
         std::holds_alternative<ChatAction::LeaveCall>(action.value) ||
         std::holds_alternative<ChatAction::SetCallState>(action.value) ||
         std::holds_alternative<ChatAction::SetScreenShare>(action.value);
}

}  // namespace

void LocalCallActions::follow(const automerge::Document& document) {
  std::lock_guard lock(g_mutex);
  // Following the same document again keeps what was gathered; switching clears it, since it
  // belonged to the old document.
  if (document_ == &document) return;
  document_ = &document;
  applied_.clear();
}

std::vector<ChatAction> LocalCallActions::take() {
  std::lock_guard lock(g_mutex);
  // exchange leaves the list empty, so each action is taken only once.
  return std::exchange(applied_, {});
}

LocalCallActions::Own::Own(LocalCallActions* follower) : follower_(follower) {
  if (!follower_) return;
  std::lock_guard lock(g_mutex);
  // A count rather than a flag lets guards nest: actions are kept again only after the last guard
  // ends.
  ++follower_->own_;
}

LocalCallActions::Own::~Own() {
  if (!follower_) return;
  std::lock_guard lock(g_mutex);
  --follower_->own_;
}

std::shared_ptr<LocalCallActions> make_local_call_actions() {
  auto follower = std::make_shared<LocalCallActions>();
  std::lock_guard lock(g_mutex);
  auto& list = followers();
  // Expired entries are pruned only here, when a follower is made.
  std::erase_if(list, [](const auto& weak) { return weak.expired(); });
  list.push_back(follower);
  return follower;
}

void note_applied_chat_action(const automerge::Document& document, const ChatAction& action) {
  if (!is_call_action(action)) return;
  std::lock_guard lock(g_mutex);
  for (const auto& weak : followers()) {
    auto follower = weak.lock();
    // Documents are matched by address, so a follower sees only the object it follows.
    if (follower && follower->document_ == &document && follower->own_ == 0)
      follower->applied_.push_back(action);
  }
}

}  // namespace chat
