/*
 * Runs one turn of the chat app and places its call video. sync drains the pending host leave and
 * adoption request, advances seeding, publishes a pending screen-share flag and takes at most one
 * picker reply and one import reply. It then refreshes from the document, repairs a vanished
 * workspace or thread, marks the channel read and pumps media, in that order. build_layout makes a
 * full-size root node with one absolutely placed video leaf. apply_layout records the app bounds
 * and moves the floating surface and call video to match. All steps share the ChatApp fields: call
 * flags, pending requests, lists read from the document, and the floating placement.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "actions/builders.hpp"
#include "actions/dispatch.hpp"
#include "app/chat_app.hpp"
#include "doc/readers.hpp"
#include "doc/seed.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {

namespace {

namespace layout = vesk_ui::widget::layout;
using vesk_ui::Rect;

// The height of the call panel's dock below the floating surface.
double call_dock_height(const ChatApp& app) {
  // The transition value is clamped to [0, 1], so the height runs from 116 to 156; at 0.5 it is
  // 116 + 20 = 136.
  return 116.0 + 40.0 * std::clamp(app.view_transition.transition.value(), 0.0, 1.0);
}

// The area within which the floating call is placed: the host's rectangle for it, else the app.
Rect floating_call_geometry(const ChatApp& app) {
  const Rect& h = app.floating_host_rect;
  // The host rectangle is used only when width times height is positive; a rectangle with zero
  // width or height falls back to the app bounds.
  if (h.width() * h.height() > 0) return h;
  return app.app_bounds();
}

Rect floating_call_rect(const ChatApp& app) {
  return app.floating_placement.rect(app.app_bounds(), floating_call_geometry(app));
}

Attachment attachment_for(const ImportedFile& file) {
  // Video wins even when dimensions are known, and its width and height go in as 0. An image needs
  // both dimensions nonzero: 640 by 0 becomes a plain File.
  if (file.video) return Attachment{attachment::Video{file.name, file.blob_id, 0, 0, file.size}};
  if (file.width != 0 && file.height != 0)
    return Attachment{attachment::Image{file.name, file.blob_id, file.width, file.height}};
  return Attachment{attachment::File{file.name, file.blob_id, file.size}};
}

void take_host_leave(ChatApp& app, vesk_ui::state::State& state) {
  // std::exchange empties the pending leave before the in-call check, so a leave that arrives
  // outside a call is consumed and never retried.
  auto leave = std::exchange(app.host_link.pending_host_leave, std::nullopt);
  if (!leave || !app.call_flags.in_call) return;
  // The document hears of the leave first, then every published media kind is withdrawn.
  // clear_call then drops in_call, so this turn's media_pump releases the capture and decoding
  // state.
  app.dispatch(state, leave_call_action(app.call_channel, app.local_identity.id));
  for (MediaKind kind : {MediaKind::Microphone, MediaKind::Camera, MediaKind::ScreenSharing})
    app.media_transport->unpublish(kind);
  app.clear_call();
}

void take_picker_answer(ChatApp& app) {
  // try_recv does not block, so at most one reply is handled per turn and any further replies wait
  // for later turns.
  auto reply = app.picker_results.second.try_recv();
  if (!reply) return;
  // Only the listing the picker still waits for counts; earlier ones are dropped silently.
  if (app.pending_picker_request != reply->request) return;
  // The wait ends before the open check, so a listing that arrives after the picker closed still
  // settles the request, as a cancellation.
  app.pending_picker_request.reset();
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
  // Unlike a stale picker listing, a stale import is reported in the status line.
  if (!app.pending_import || app.pending_import->request != reply->request) {
    app.attachment_status = "Attachment import discarded: stale result";
    return;
  }
  // The pending import is taken out before the result is inspected, so a failed reply also ends
  // the wait.
  PendingImport pending = std::move(*app.pending_import);
  app.pending_import.reset();
  if (!reply->result) {
    app.attachment_status = "Attachment import failed: " + reply->result.error();
    return;
  }
  // Write permission is checked again when the reply lands, since it may have changed since the
  // import began.
  if (!app.can_write()) {
    app.attachment_status = "Attachment import cancelled: permission changed";
    return;
  }
  // The message goes to the channel and author recorded with the request, not to whatever channel
  // is open now, and it carries empty text plus the single attachment.
  app.dispatch(
      state, send_message_action(pending.channel, new_message_id(), pending.author, unix_now(), "",
                                 std::nullopt, attachment_for(*reply->result), {}));
  app.scroll_offset = 0;
  app.attachment_status = "Attachment shared";
}

}  // namespace

// --- helpers of the turn -----------------------------------------------------------------------

bool ChatApp::can_write() const {
  // permissions holds whatever draw_with_presence stored on the latest frame.
  return permissions.check(vesk_ui::permissions::RequestKind::WriteDocument);
}

void ChatApp::dispatch(vesk_ui::state::State& state, const ChatAction& action) {
  dispatch_chat_action(action_host, state.document(), action);
}

void ChatApp::mark_channel_read(vesk_ui::state::State& state) {
  // A channel is marked read only while one is open and the list sits at its bottom.
  if (current_channel.empty() || !at_bottom) return;
  const Document& doc = state.document();
  auto count = static_cast<std::int64_t>(doc_count_top_level_messages(doc, current_channel));
  // For example, a marker of 12 against 12 top-level messages does nothing; against 15, the marker
  // moves to 15 and the local unread count is zeroed so the sidebar is right before the next
  // refresh.
  if (doc_read_marker(doc, current_channel, local_identity.id) >= count) return;
  dispatch(state, mark_read_action(current_channel, local_identity.id, count));
  for (auto& c : channel_list)
    if (c.id == current_channel) c.unread = 0;
}

void ChatApp::enter_call(std::string_view channel) {
  call_flags.in_call = true;
  call_channel = channel;
  call_flags.expanded = false;
  // Resetting the placement means a drag from an earlier call does not carry over.
  reset_floating_placement();
  call_flags.deafened = false;
  call_flags.sharing = false;
}

// The call channel and deafened flag keep their values here; only enter_call overwrites them.
void ChatApp::clear_call() {
  call_flags.in_call = false;
  call_flags.expanded = false;
  reset_floating_placement();
  call_flags.sharing = false;
}

// Runs on every turn spent outside a call, so each step must be harmless when its member is
// already empty.
void release_call_media(ChatApp& app) {
  app.mic_capture.reset();
  app.playback.reset();
  app.camera_capture.reset();
  app.screen_capture.reset();
  app.camera_encoder.reset();
  app.screen_sender.reset();
  app.camera_decoders.clear();
  app.screen_receivers.clear();
  app.last_sequence.clear();
  app.camera_images.clear();
  app.screen_images.clear();
  app.send_counter = 0;
  app.call_status.reset();
}

void adopt_pending_continuation(ChatApp& app, vesk_ui::state::State& /*state*/) {
  // Entering a handed-over call comes with the host hand-over; until then the request is only
  // consumed, so it cannot fire on a later turn.
  app.host_link.adopt_requested = false;
}

void media_pump(ChatApp& app, vesk_ui::state::State& /*state*/) {
  if (!app.call_flags.in_call) {
    release_call_media(app);
    return;
  }
  // Capturing, sending, receiving and playing call media come with the media pump proper.
}

// --- the turn ----------------------------------------------------------------------------------

void ChatApp::sync(vesk_ui::state::State& state) {
  // The host leave goes first so that every later step of the turn sees the call already cleared.
  take_host_leave(*this, state);
  if (host_link.adopt_requested) adopt_pending_continuation(*this, state);

  SeedingState seeding{live, starter_seed, attachments_migrated};
  run_seeding_step(state.document(), seeding, local_identity);
  // Seeding works on a copy, and only the migration flag is written back.
  attachments_migrated = seeding.attachments_migrated;

  if (publish_share_pending) {
    // The share state reaches the document only while in a call, but the flag is cleared either
    // way and a refresh is requested.
    if (call_flags.in_call)
      dispatch(state, ChatAction{chat_action::SetScreenShare{call_channel, local_identity.id,
                                                             call_flags.sharing}});
    publish_share_pending = false;
    refresh_requested = true;
  }

  // Replies are taken before the refresh, so a just-shared attachment appears in this turn's
  // message list.
  take_picker_answer(*this);
  take_import_answer(*this, state);

  refresh_from_document(state);

  bool fell_back = false;
  // With no workspaces at all, the selection is left as it is.
  if (!workspace_list.empty() &&
      std::none_of(workspace_list.begin(), workspace_list.end(),
                   [&](const Workspace& w) { return w.id == selected_workspace; })) {
    selected_workspace = workspace_list.front().id;
    current_workspace = selected_workspace;
    // Clearing the channel lets the second refresh pick the first text channel of the fallback
    // workspace.
    current_channel.clear();
    fell_back = true;
  }
  // find_message searches only the current channel's refreshed messages, so a thread whose root is
  // gone from it is closed.
  if (open_thread && !find_message(*open_thread)) {
    open_thread.reset();
    thread_focus = false;
  }
  if (fell_back) refresh_from_document(state);

  // Runs after the refresh so the count it compares against is the document's current one.
  mark_channel_read(state);
  media_pump(*this, state);
}

bool ChatApp::needs_animation_frame() const {
  // Any one of these conditions asks the host for another frame.
  if (animating) return true;
  if (view_transition.running) return true;
  if (is_dragging_call_surface()) return true;
  if (floating_placement.is_handoff_animating()) return true;
  if (tooltip_host.has_pending_hover()) return true;
  return image_store && !image_store->is_idle();
}

bool ChatApp::has_open_popup() const {
  // The context menu is the only popup this counts.
  return context_menu && context_menu->menu.shown();
}

std::optional<vesk_ui::Rect> ChatApp::popup_rect() const {
  if (!has_open_popup()) return std::nullopt;
  return context_menu->menu.rect();
}

// --- layout ------------------------------------------------------------------------------------

std::expected<layout::NodeId, layout::LayoutError> ChatApp::build_layout(layout::LayoutTree& tree) {
  layout::Style leaf;
  leaf.position = layout::Position::Absolute;
  Rect floating = floating_call_rect(*this);
  // Absolute lengths are used only when expanded and the floating rect is wider and taller than 1;
  // otherwise the leaf takes fixed fractions of the root.
  if (call_flags.expanded && floating.width() > 1 && floating.height() > 1) {
    leaf.inset_left = layout::Dimension::length(float(floating.x0 - app_bounds_.x0));
    leaf.inset_top = layout::Dimension::length(float(floating.y0 - app_bounds_.y0));
    leaf.width = layout::Dimension::length(float(floating.width()));
    leaf.height = layout::Dimension::length(float(floating.height()));
  } else {
    leaf.inset_left = layout::Dimension::percent(0.505f);
    leaf.inset_top = layout::Dimension::percent(0.30f);
    leaf.width = layout::Dimension::percent(0.25f);
    leaf.height = layout::Dimension::percent(0.23f);
  }
  // Both nodes are ours and well formed: a refusal means the layout engine is broken.
  auto fatal = [](const layout::LayoutError& e) {
    std::fprintf(stderr, "chat: the layout tree refused the app's nodes: %s\n",
                 e.to_string().c_str());
    std::abort();
  };
  // When a call video exists it builds the leaf itself with the same style.
  auto video = call_video ? call_video->build_leaf(tree, leaf) : tree.new_leaf(leaf);
  if (!video) fatal(video.error());
  video_node_ = *video;

  layout::Style root;
  root.width = layout::Dimension::percent(1.0f);
  root.height = layout::Dimension::percent(1.0f);
  const layout::NodeId children[] = {*video};
  auto node = tree.new_with_children(root, children);
  if (!node) fatal(node.error());
  // Binding ties the root node to this app.
  if (auto r = tree.bind(*node, this); !r) fatal(r.error());
  root_node_ = *node;
  return *node;
}

void ChatApp::apply_layout(const layout::LayoutTree& tree, layout::NodeId node, double x,
                           double y) {
  auto l = tree.layout(node);
  if (!l) return;
  // The layout position is relative to the parent, so the origin passed in is added to it.
  app_bounds_ = Rect::from_xywh(x + l->x, y + l->y, l->width, l->height);
  const double w = app_bounds_.width(), h = app_bounds_.height();
  if (!call_flags.expanded) {
    Rect chrome =
        Rect::from_xywh(app_bounds_.x0 + 0.505 * w, app_bounds_.y0 + 0.3 * h, 0.25 * w, 0.23 * h);
    floating_placement.set_attached_size(chrome.width(), chrome.height());
    floating_placement.set_attached_chrome(12, 40, 12, call_dock_height(*this), chrome);
  }
  if (call_video && video_node_ && tree.contains(*video_node_)) {
    double ox = app_bounds_.x0, oy = app_bounds_.y0;
    if (!call_flags.expanded) {
      Rect floating = floating_call_rect(*this);
      auto leaf = tree.layout(*video_node_);
      // The offset cancels the leaf's own layout position: with floating.x0 = 600 and leaf x =
      // 505, ox is 95, and 95 + 505 = 600.
      ox = floating.x0 - (leaf ? leaf->x : 0.0);
      oy = floating.y0 - (leaf ? leaf->y : 0.0);
    }
    call_video->apply_layout(tree, *video_node_, ox, oy);
  }
}

// --- painting ----------------------------------------------------------------------------------

void ChatApp::draw_with_presence(vesk_ui::widget::PaintCtx& ctx, vesk_ui::state::State& state,
                                 const vesk_ui::presence::PresenceCtx& presence,
                                 const vesk_ui::permissions::PermissionContext& perms) {
  // Permissions and presence are updated before drawing, so can_write and the display names
  // reflect this frame.
  permissions = perms;
  sync_presence(presence);
  draw(ctx, state);
}

void ChatApp::draw(vesk_ui::widget::PaintCtx& ctx, vesk_ui::state::State& /*state*/) {
  scale_factor = ctx.theme.scale_factor;
  std::vector<HitRegion> regions;
  ctx.scene.fill_rect(ctx.transform, app_bounds_, ctx.theme.window_background);
  // The views paint here, recording their hit regions in paint order.
  hit_regions = std::move(regions);
}

}  // namespace chat
