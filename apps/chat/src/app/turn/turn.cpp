// One turn of intake: host requests, seeding, worker answers, refresh, read marker, media.
#include <algorithm>

#include "actions/builders.hpp"
#include "actions/dispatch.hpp"
#include "app/call/call.hpp"
#include "app/chat_app.hpp"
#include "attachments/attachments.hpp"
#include "doc/readers.hpp"
#include "doc/seed.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {

namespace {

// The request is consumed so it acts only once, and outside a call it is dropped. In a call, the
// leave is written to the document, all three media kinds are unpublished, and the call state is
// cleared.
void take_host_leave(ChatApp& app, vesk_ui::state::State& state) {
  auto leave = std::exchange(app.host_link.pending_host_leave, std::nullopt);
  if (!leave || !app.call_flags.in_call) return;
  app.dispatch(state, leave_call_action(app.call_channel, app.local_identity.id));
  for (MediaKind kind : {MediaKind::Microphone, MediaKind::Camera, MediaKind::ScreenSharing})
    app.media_transport->unpublish(kind);
  app.clear_call();
}

void take_picker_answer(ChatApp& app) {
  // At most one reply is taken per turn; any others wait for later turns.
  auto reply = app.picker_results.second.try_recv();
  if (!reply) return;
  // Only the listing the picker still waits for counts; earlier ones are dropped silently.
  if (app.pending_picker_request != reply->request) return;
  app.pending_picker_request.reset();
  // A listing that arrives after the picker was closed is not shown.
  if (!app.attachment_picker_open) {
    app.attachment_status = "Attachment picker cancelled";
  } else if (reply->result) {
    app.picker_entries = std::move(*reply->result);
    app.attachment_status.reset();
  } else {
    app.attachment_status = "Attachment picker failed: " + reply->result.error();
  }
}

void take_import_answer(ChatApp& app, vesk_ui::state::State& state) {
  auto reply = app.import_results.second.try_recv();
  if (!reply) return;
  // If no import is pending, or this reply answers an older request, it is reported and ignored,
  // and import_outcome is left as it was.
  if (!app.pending_import || app.pending_import->request != reply->request) {
    app.attachment_status = "Attachment import discarded: stale result";
    return;
  }
  PendingImport pending = std::move(*app.pending_import);
  app.pending_import.reset();
  if (!reply->result) {
    app.attachment_status = "Attachment import failed: " + reply->result.error();
    app.import_outcome = {pending.request, reply->result.error()};
    return;
  }
  // Permission is checked again here because it may have changed while the worker imported. The
  // outcome records why nothing was sent.
  if (!app.can_write()) {
    app.attachment_status = "Attachment import cancelled: permission changed";
    app.import_outcome = {pending.request, std::string("writing is no longer permitted")};
    return;
  }
  // The attachment goes out as a message with empty text, under the channel and author captured
  // when the import began.
  app.dispatch(
      state, send_message_action(pending.channel, new_message_id(), pending.author, unix_now(), "",
                                 std::nullopt, attachment_from_import(*reply->result), {}));
  // The outcome carries whatever failure the action host noted for this dispatch.
  app.import_outcome = {pending.request, app.action_host.last_failure};
  app.scroll_offset = 0;
  app.attachment_status = "Attachment shared";
}

}  // namespace

bool ChatApp::can_write() const {
  return permissions.check(vesk_ui::permissions::RequestKind::WriteDocument);
}

void ChatApp::dispatch(vesk_ui::state::State& state, const ChatAction& action) {
  dispatch_chat_action(action_host, state.document(), action, asker());
}

void ChatApp::mark_channel_read(vesk_ui::state::State& state) {
  // Only an open channel that is scrolled to its bottom is marked read.
  if (current_channel.empty() || !at_bottom) return;
  const Document& doc = state.document();
  auto count = static_cast<std::int64_t>(top_level_count(doc, current_channel));
  // Example: with the marker at 12 and 15 top-level messages, 15 is written and the channel's
  // unread count is zeroed at once. A marker already at 15 writes nothing.
  if (local_read_marker(doc, current_channel) >= count) return;
  dispatch(state, mark_read_action(current_channel, local_identity.id, count));
  for (auto& c : channel_list)
    if (c.id == current_channel) c.unread = 0;
}

// Host requests, seeding and worker answers dispatch into the document first, so the refresh that
// follows reads their changes. The read marker and media run on the refreshed lists.
void ChatApp::sync(vesk_ui::state::State& state) {
  follow_local_call_actions(*this, state);
  take_host_leave(*this, state);
  if (host_link.adopt_requested) adopt_pending_continuation(*this, state);

  SeedingState seeding{live, starter_seed, attachments_migrated};
  run_seeding_step(state.document(), seeding, local_identity);
  attachments_migrated = seeding.attachments_migrated;
  // Stale call rows are dropped once, on the first live turn.
  if (live && !stale_call_rows_dropped) {
    drop_stale_call_rows(*this, state);
    stale_call_rows_dropped = true;
  }

  if (publish_share_pending) {
    if (call_flags.in_call)
      dispatch(state, ChatAction{chat_action::SetScreenShare{call_channel, local_identity.id,
                                                             call_flags.sharing}});
    publish_share_pending = false;
    // The share state is written only while in a call, but a refresh is requested either way.
    refresh_requested = true;
  }

  take_picker_answer(*this);
  take_import_answer(*this, state);

  refresh_from_document(state);

  bool fell_back = false;
  // If the selected workspace is gone, the first one is chosen and its channel cleared. The
  // document is then read again so the lists follow the new selection.
  if (!workspace_list.empty() &&
      std::none_of(workspace_list.begin(), workspace_list.end(),
                   [&](const Workspace& w) { return w.id == selected_workspace; })) {
    selected_workspace = workspace_list.front().id;
    current_workspace = selected_workspace;
    current_channel.clear();
    fell_back = true;
  }
  // A thread whose root message no longer exists is closed.
  if (open_thread && !find_message(*open_thread)) {
    open_thread.reset();
    thread_focus = false;
  }
  if (fell_back) refresh_from_document(state);

  mark_channel_read(state);
  media_pump(*this, state);
}

void ChatApp::closing(vesk_ui::state::State& state) {
  // Only a live app writes on close: it leaves the call and marks the local user Offline, and the
  // upsert's result is discarded.
  if (!live) return;
  leave_call_on_exit(*this, state);
  (void)doc_upsert_local_user(state.document(), local_identity.id, local_identity.display_name,
                              local_identity.initials,
                              static_cast<std::int64_t>(local_identity.color_index),
                              PresenceStatus::Offline);
}

bool ChatApp::needs_animation_frame() const {
  if (animating) return true;
  if (view_transition.running) return true;
  if (is_dragging_call_surface()) return true;
  if (floating_placement.is_handoff_animating()) return true;
  if (tooltip_host.has_pending_hover()) return true;
  // Channels, or the message id index, still being read in: more turns read more of them.
  if (reading_in) return true;
  // Search entries still to be written: more turns write more of them.
  if (search_index && search_index->has_work()) return true;
  // A worker's answer is taken in by a turn; nothing else wakes the window for it.
  if (pending_import || pending_picker_request) return true;
  // Older rows of the open channel still to be measured.
  if (view_cache.conversation.guessed > 0 && view_cache.conversation.channel == current_channel)
    return true;
  // With nothing else pending, frames continue only while the image store has work.
  return image_store && !image_store->is_idle();
}

bool ChatApp::has_open_popup() const {
  return context_menu && context_menu->menu.shown();
}

std::optional<vesk_ui::Rect> ChatApp::popup_rect() const {
  if (!has_open_popup()) return std::nullopt;
  return context_menu->menu.rect();
}

}  // namespace chat
