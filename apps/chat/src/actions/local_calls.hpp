// The call actions that this program applies to a document, whatever road brought them there:
// the window's own commands, the command palette, the desktop search, an operation run through
// the executor. Every such road ends in the "chat.action" decoder's apply, which reports here;
// changes merged in from other members never do. The window follows these so that its running
// call is always the one the document shows for the local user.
#pragma once

#include <memory>
#include <vector>

#include "automerge/document.hpp"
#include "records/chat_action.hpp"

namespace chat {

class LocalCallActions {
 public:
  // Starts following the call actions applied to `document` from now on (a later call switches
  // to another document and forgets what was kept).
  void follow(const automerge::Document& document);
  // What was applied since the last take, in order.
  std::vector<ChatAction> take();

  // While one lives, applied call actions are the follower's own and are not kept.
  class Own {
   public:
    explicit Own(LocalCallActions* follower);
    ~Own();
    Own(const Own&) = delete;
    Own& operator=(const Own&) = delete;

   private:
    LocalCallActions* follower_;
  };

  // Made through make_local_call_actions, which lets the decoder's apply find it.
  LocalCallActions() = default;

 private:
  friend void note_applied_chat_action(const automerge::Document&, const ChatAction&);
  const automerge::Document* document_ = nullptr;
  int own_ = 0;
  std::vector<ChatAction> applied_;
};

// A follower that the apply of every chat action can report to for as long as it lives.
std::shared_ptr<LocalCallActions> make_local_call_actions();

// Called by the apply of a chat action after it succeeded: a call action is kept by the
// followers of that document.
void note_applied_chat_action(const automerge::Document& document, const ChatAction& action);

}  // namespace chat
