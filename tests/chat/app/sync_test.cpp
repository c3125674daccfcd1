// One turn of intake: seeding, worker answers, host leave, fallbacks, read markers, layout slots.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/call/call.hpp"
#include "app/call/call_layout.hpp"
#include "doc/readers.hpp"
#include "doc/seed.hpp"
#include "fixture.hpp"

namespace chat {
namespace {

using testing::AppFixture;
namespace layout = vesk_ui::widget::layout;

// A workspace with one text channel the app has open.
struct OpenChannel : AppFixture {
  // The fixture selects the workspace and channel itself, so a turn starts with a channel already
  // open instead of picking one.
  OpenChannel() {
    workspace("ws_a", "A");
    text_channel("c_1", "ws_a", "one");
    app.selected_workspace = "ws_a";
    app.current_workspace = "ws_a";
    app.current_channel = "c_1";
  }
  void sync() { app.sync(state); }
  // Lists the media kinds the simulated transport currently has published; the dynamic_cast on a
  // reference throws std::bad_cast if the app holds any other transport.
  std::vector<MediaKind> published() const {
    return dynamic_cast<const SimTransport&>(*app.media_transport).records().published();
  }
};

// Each mode seeds different content on the first turn: a live app and a starter screenshot get the
// home workspace, a plain screenshot gets the demo workspace, and every mode migrates attachments
// and ends with a channel open.
TEST(AppSync, SeedingByMode) {
  struct Case {
    const char* name;
    bool live, starter;
    const char* want_workspace;
  };
  const Case cases[] = {{"live: home", true, false, "My Workspace"},
                        {"screenshot: demo", false, false, "Acme Design"},
                        {"starter screenshot: home", false, true, "My Workspace"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vesk_ui::state::State state;
    ChatApp app = initial_app_state();
    app.live = c.live;
    app.starter_seed = c.starter;
    app.sync(state);
    ASSERT_FALSE(app.workspace_list.empty());
    bool found = false;
    for (const auto& w : app.workspace_list) found |= w.name == c.want_workspace;
    EXPECT_TRUE(found);
    EXPECT_TRUE(app.attachments_migrated);
    EXPECT_FALSE(app.current_channel.empty());
    if (c.live) {
      // The local user's record is kept current every turn.
      auto people = doc_read_people(state.document());
      bool me = false;
      for (const auto& p : people) me |= p.id == app.local_identity.id;
      EXPECT_TRUE(me);
    }
  }
}

// Ending in order leaves the local user offline for the others; the next start is online again.
// Only the program's own record changes, and the screenshot mode writes no presence.
TEST(AppSync, ClosingWritesOfflineAndTheNextTurnOnline) {
  // Returns no value when the id has no person record, so a missing record fails the comparison
  // instead of matching a status.
  auto status_of = [](const automerge::Document& doc, const std::string& id) {
    for (const auto& p : doc_read_people(doc))
      if (p.id == id) return std::optional(p.status);
    return std::optional<PresenceStatus>();
  };
  vesk_ui::state::State state;
  ChatApp app = initial_app_state();
  app.live = true;
  app.local_identity = LocalIdentity{"u_ada", "Ada", "A", 3};
  // The other user's online record shows that closing changes only the local user's status.
  doc_write_user(state.document(), "u_bob", "Bob", "B", 1, PresenceStatus::Online);
  app.sync(state);
  EXPECT_EQ(status_of(state.document(), "u_ada"), PresenceStatus::Online);
  app.closing(state);
  EXPECT_EQ(status_of(state.document(), "u_ada"), PresenceStatus::Offline);
  EXPECT_EQ(status_of(state.document(), "u_bob"), PresenceStatus::Online);

  // A second app with the same identity stands for the next start; its first turn writes the
  // record online again over the offline status.
  ChatApp next = initial_app_state();
  next.live = true;
  next.local_identity = app.local_identity;
  next.sync(state);
  EXPECT_EQ(status_of(state.document(), "u_ada"), PresenceStatus::Online);

  vesk_ui::state::State shot_state;
  // A screenshot app is not live, so its closing leaves the seeded local user online.
  ChatApp shot = initial_app_state();
  shot.sync(shot_state);
  shot.closing(shot_state);
  EXPECT_EQ(status_of(shot_state.document(), "u_me"), PresenceStatus::Online);
}

TEST(AppSync, FreshLiveAppSelectsFirstWorkspaceAndTextChannel) {
  vesk_ui::state::State state;
  ChatApp app = initial_app_state();
  app.live = true;
  // With every selection cleared, the first turn must choose: the first workspace of the single
  // workspace a fresh live document has, and its text channel named general.
  app.selected_workspace.clear();
  app.current_workspace.clear();
  app.current_channel.clear();
  app.open_thread.reset();
  app.sync(state);
  ASSERT_EQ(app.workspace_list.size(), 1u);
  EXPECT_EQ(app.selected_workspace, app.workspace_list[0].id);
  EXPECT_EQ(app.current_workspace, app.workspace_list[0].id);
  const Channel* c = app.find_channel(app.current_channel);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name, "general");
}

TEST(AppSync, OnlyTheLatestPickerListingCounts) {
  OpenChannel f;
  f.app.attachment_picker_open = true;
  // Request 2 is the awaited one; answer 1 is older and must neither fill the list nor change the
  // status.
  f.app.pending_picker_request = 2;
  auto& tx = f.app.picker_results.first;
  tx.send(ListingReply{1, std::vector<PickerEntry>{{"/w/old.png", "old.png", 1, false}}});
  tx.send(ListingReply{2, std::vector<PickerEntry>{{"/w/new.png", "new.png", 2, false}}});
  f.app.attachment_status = "Loading attachments…";
  f.sync();  // the stale answer: dropped without a word
  EXPECT_TRUE(f.app.picker_entries.empty());
  EXPECT_EQ(f.app.pending_picker_request, 2u);
  EXPECT_EQ(f.app.attachment_status, "Loading attachments…");
  // The first turn handled only the stale answer; this turn applies the newer one and clears both
  // the pending request and the loading status.
  f.sync();
  ASSERT_EQ(f.app.picker_entries.size(), 1u);
  EXPECT_EQ(f.app.picker_entries[0].name, "new.png");
  EXPECT_FALSE(f.app.pending_picker_request);
  EXPECT_FALSE(f.app.attachment_status);
}

TEST(AppSync, PickerAnswerStatuses) {
  struct Case {
    bool open;
    bool ok;
    const char* want;
  };
  // A closed picker reports cancellation whether or not the listing succeeded, an open picker with
  // a failed listing reports the error text, and every case clears the pending request.
  const Case cases[] = {{false, true, "Attachment picker cancelled"},
                        {false, false, "Attachment picker cancelled"},
                        {true, false, "Attachment picker failed: workspace is unavailable"}};
  for (const auto& c : cases) {
    OpenChannel f;
    f.app.attachment_picker_open = c.open;
    f.app.pending_picker_request = 7;
    std::expected<std::vector<PickerEntry>, std::string> result =
        c.ok ? std::expected<std::vector<PickerEntry>, std::string>(std::vector<PickerEntry>{})
             : std::unexpected(std::string("workspace is unavailable"));
    f.app.picker_results.first.send(ListingReply{7, result});
    f.sync();
    EXPECT_EQ(f.app.attachment_status, c.want);
    EXPECT_FALSE(f.app.pending_picker_request);
  }
}

TEST(AppSync, ImportAnswers) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> pending;
    std::uint64_t answer;
    bool ok;
    bool writable;
    ImportedFile file;
    const char* want_status;
    std::optional<Attachment> want_attachment;
  };
  // A 4 x 3 image becomes an Image, width 0 turns the same kind of answer into a File that carries
  // the size 20, and the video answer becomes a Video of 0 x 0 with size 30 although it reported
  // 640 x 480.
  const ImportedFile image{"a.png", std::string(64, 'a'), 10, 4, 3, false};
  const ImportedFile flat{"b.png", std::string(64, 'b'), 20, 0, 3, false};
  const ImportedFile video{"c.mp4", std::string(64, 'c'), 30, 640, 480, true};
  // Stale means the answer's id 4 does not match the pending id 5, or nothing is pending at all; a
  // failure and a withdrawn write permission also post no message.
  const Case cases[] = {
      {"image", 5, 5, true, true, image, "Attachment shared",
       Attachment{attachment::Image{"a.png", std::string(64, 'a'), 4, 3}}},
      {"width 0 is a file", 5, 5, true, true, flat, "Attachment shared",
       Attachment{attachment::File{"b.png", std::string(64, 'b'), 20}}},
      {"video without dimensions", 5, 5, true, true, video, "Attachment shared",
       Attachment{attachment::Video{"c.mp4", std::string(64, 'c'), 0, 0, 30}}},
      {"stale", 5, 4, true, true, image, "Attachment import discarded: stale result", std::nullopt},
      {"nothing pending", std::nullopt, 4, true, true, image,
       "Attachment import discarded: stale result", std::nullopt},
      {"failed", 5, 5, false, true, image, "Attachment import failed: file is unavailable",
       std::nullopt},
      {"permission changed", 5, 5, true, false, image,
       "Attachment import cancelled: permission changed", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenChannel f;
    // A nonzero offset makes it visible that sharing an attachment scrolls the channel back to 0.
    f.app.scroll_offset = 99;
    // The picker was closed meanwhile: the import still goes through.
    f.app.attachment_picker_open = false;
    // The pending import records the channel, the author and the request id that an answer must
    // match.
    if (c.pending) f.app.pending_import = PendingImport{"c_1", "u_me", *c.pending};
    // Denying document writes after the request was made stands for a permission change while the
    // import was running.
    if (!c.writable)
      f.app.permissions = vesk_ui::permissions::PermissionContext::permissive().deny(
          vesk_ui::permissions::RequestKind::WriteDocument);
    std::expected<ImportedFile, std::string> result =
        c.ok ? std::expected<ImportedFile, std::string>(c.file)
             : std::unexpected(std::string("file is unavailable"));
    f.app.import_results.first.send(ImportReply{c.answer, result});
    // The turn's own refresh must not hand the permission back before the answer is read.
    f.app.sync(f.state);
    EXPECT_EQ(f.app.attachment_status, c.want_status);
    auto messages = doc_read_messages(f.doc(), "c_1");
    if (c.want_attachment) {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].attachment, c.want_attachment);
      // The turn turns the answer into an attachment by the import step's own rule.
      EXPECT_EQ(messages[0].attachment, attachment_from_import(c.file));
      EXPECT_EQ(messages[0].author, "u_me");
      EXPECT_EQ(messages[0].text, "");
      EXPECT_TRUE(messages[0].id.starts_with("m_"));
      EXPECT_EQ(f.app.scroll_offset, 0);
      EXPECT_FALSE(f.app.pending_import);
    } else {
      EXPECT_TRUE(messages.empty());
    }
    // A discarded answer leaves the pending import as it was, whether present or absent.
    if (std::string_view(c.want_status).starts_with("Attachment import discarded")) {
      EXPECT_EQ(bool(f.app.pending_import), bool(c.pending));  // the pending import stays
    }
  }
}

// A leave request from the host is consumed on the next turn whether or not a call is running.
TEST(AppSync, HostLeave) {
  // Not in a call: nothing dispatched, the request consumed.
  {
    OpenChannel f;
    f.app.host_link.pending_host_leave = "session-1";
    f.sync();
    EXPECT_FALSE(f.app.host_link.pending_host_leave);
    EXPECT_TRUE(f.published().empty());
  }
  // In a call: LeaveCall goes out, every kind is unpublished and the call state cleared.
  {
    OpenChannel f;
    f.voice_channel("c_v", "ws_a", "voice", 1);
    doc_join_call(f.doc(), "c_v", "u_me");
    doc_join_call(f.doc(), "c_v", "u_other");
    // Publishing the microphone before the leave gives the transport something to unpublish.
    f.app.media_transport->publish(MediaKind::Microphone);
    f.app.enter_call("c_v");
    f.app.call_flags.expanded = true;
    f.app.call_flags.sharing = true;
    f.app.call_flags.muted = true;
    f.app.host_link.pending_host_leave = "session-1";
    f.sync();
    EXPECT_FALSE(f.app.host_link.pending_host_leave);
    EXPECT_FALSE(f.app.call_flags.in_call);
    EXPECT_FALSE(f.app.call_flags.expanded);
    EXPECT_FALSE(f.app.call_flags.sharing);
    // The muted flag survives the leave, unlike the expanded and sharing flags.
    EXPECT_TRUE(f.app.call_flags.muted);
    EXPECT_TRUE(f.published().empty());
    // Only the local user's participant row is removed, and the other member stays in the call.
    auto members = doc_read_call_participants(f.doc(), "c_v");
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].user, "u_other");
  }
}

TEST(AppSync, DeletedSelectedWorkspaceFallsBackToTheFirst) {
  for (bool first_has_text : {true, false}) {
    SCOPED_TRACE(first_has_text);
    OpenChannel f;
    // ws_0 is the fallback target; the case decides whether its only channel is a text or a voice
    // channel.
    f.workspace("ws_0", "Zero", 0);
    if (first_has_text)
      f.text_channel("c_0", "ws_0", "zero");
    else
      f.voice_channel("c_0v", "ws_0", "zero voice");
    f.workspace("ws_b", "B", 1);
    f.app.selected_workspace = "ws_b";
    f.app.current_workspace = "ws_b";
    f.sync();
    // The selected workspace is deleted straight from the document's workspaces map between two
    // turns.
    delete_key(f.doc(), get_map(f.doc(), ROOT, "workspaces").value(), "ws_b");
    f.sync();
    EXPECT_EQ(f.app.selected_workspace, f.app.workspace_list.front().id);
    EXPECT_EQ(f.app.current_workspace, f.app.selected_workspace);
    // When the fallback workspace has no text channel, no channel is opened and the voice channel
    // is not chosen.
    EXPECT_EQ(f.app.current_channel, first_has_text ? "c_0" : "");
  }
}

TEST(AppSync, VanishedThreadCloses) {
  OpenChannel f;
  f.message("c_1", "m_root", "u_x");
  f.app.open_thread = "m_root";
  f.app.thread_focus = true;
  f.sync();
  EXPECT_EQ(f.app.open_thread, "m_root");
  // Deleting the thread's root message makes the next turn close the thread and drop its focus.
  doc_delete_message(f.doc(), "c_1", "m_root");
  f.sync();
  EXPECT_FALSE(f.app.open_thread);
  EXPECT_FALSE(f.app.thread_focus);
}

TEST(AppSync, MarksTheOpenChannelReadOnlyAtTheBottom) {
  for (bool at_bottom : {true, false}) {
    OpenChannel f;
    f.message("c_1", "m_1", "u_x");
    f.message("c_1", "m_2", "u_x");
    f.app.at_bottom = at_bottom;
    f.sync();
    // At the bottom the turn sets the marker to 2 for the two messages; scrolled up, it leaves the
    // marker at 0.
    EXPECT_EQ(doc_read_marker(f.doc(), "c_1", "u_me"), at_bottom ? 2 : 0);
  }
}

TEST(AppSync, PublishesAPendingShareAndAsksForARefresh) {
  OpenChannel f;
  f.voice_channel("c_v", "ws_a", "voice", 1);
  doc_join_call(f.doc(), "c_v", "u_me");
  f.app.enter_call("c_v");
  f.app.call_flags.sharing = true;
  // On this turn the pending share is written into the local participant row, and the refresh
  // request can be taken once and then reads false.
  f.app.publish_share_pending = true;
  f.sync();
  EXPECT_FALSE(f.app.publish_share_pending);
  EXPECT_TRUE(f.app.take_refresh_request());
  EXPECT_FALSE(f.app.take_refresh_request());
  auto members = doc_read_call_participants(f.doc(), "c_v");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_TRUE(members[0].sharing);
}

TEST(AppSync, OutOfACallTheMediaAreReleased) {
  OpenChannel f;
  // Leftover per-call media state: a send counter, a status, a decoded camera image and a sequence
  // number; a turn with no call running resets all of them.
  f.app.send_counter = 9;
  f.app.call_status = "Camera stopped";
  f.app.camera_images["u_x"] = RgbaImage{{1, 2, 3, 4}, 1, 1, {}};
  f.app.last_sequence[{"u_x", MediaKind::Camera}] = 3;
  f.sync();
  EXPECT_EQ(f.app.send_counter, 0u);
  EXPECT_FALSE(f.app.call_status);
  EXPECT_TRUE(f.app.camera_images.empty());
  EXPECT_TRUE(f.app.last_sequence.empty());
}

TEST(AppSync, NeedsAnimationFrame) {
  OpenChannel f;
  // Waiting for the image store to go idle lets only the flags set below decide the answer,
  // starting from false.
  f.app.image_store->block_until_idle(std::chrono::seconds(3));
  EXPECT_FALSE(f.app.needs_animation_frame());
  f.app.animating = true;
  EXPECT_TRUE(f.app.needs_animation_frame());
  f.app.animating = false;
  f.app.view_transition.running = true;
  EXPECT_TRUE(f.app.needs_animation_frame());
  f.app.view_transition.running = false;
  // Each source is switched on alone and then off again: animation, a view transition, a
  // floating-call drag and a showing tooltip.
  f.app.floating_placement.begin_drag({1, 1});
  EXPECT_TRUE(f.app.needs_animation_frame());
  f.app.floating_placement.end_drag();
  f.app.tooltip_host.on_pointer(vesk_ui::widget::tooltip::Tooltip{"tip", {0, 0, 1, 1}},
                                vesk_ui::widget::tooltip::Clock::now());
  EXPECT_TRUE(f.app.needs_animation_frame());
  // A tick one second after the pointer event ends the tooltip's need for frames.
  f.app.tooltip_host.tick(vesk_ui::widget::tooltip::Clock::now() + std::chrono::seconds(1));
  EXPECT_FALSE(f.app.needs_animation_frame());
}

// Lays the app out in a window of `w` x `h` and answers the video leaf's rectangle.
vesk_ui::Rect lay_out(ChatApp& app, double w, double h) {
  // Returns an empty rectangle when layout fails; otherwise the root's first child is taken as the
  // video leaf.
  layout::LayoutTree tree;
  auto root = testing::lay_out(app, tree, w, h);
  if (!root) return {};
  auto leaf = tree.layout(tree.children(*root)[0]).value();
  return vesk_ui::Rect::from_xywh(leaf.x, leaf.y, leaf.width, leaf.height);
}

TEST(AppLayout, VideoLeafFollowsTheFloatingCallOrFallsBack) {
  struct Case {
    const char* name;
    bool expanded;
    double header;  // height above the expanded call's area
    bool want_own_tile;
  };
  // The fallback is 505, 240, 250 x 184 in a 1000 x 800 window, the same rectangle the attached
  // chrome reports in the next test.
  const vesk_ui::Rect fallback = vesk_ui::Rect::from_xywh(1000 * 0.505, 800 * 0.3, 250, 184);
  const Case cases[] = {
      {"attached", false, 25, false},
      {"expanded: the local user's tile", true, 25, true},
      // No room for a tile: the call area is 1 high.
      {"expanded, 1 high", true, 900, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatApp app = initial_app_state();
    // A first layout gives the app its bounds before the flags change, so the wanted own-tile
    // rectangle can be computed.
    lay_out(app, 1000, 800);
    app.call_flags.expanded = c.expanded;
    // Only the first header entry changes; at 900 it is taller than the whole window.
    app.call_bar_metrics.header[0] = c.header;
    const vesk_ui::Rect want = c.want_own_tile ? local_tile_rect(app) : fallback;
    vesk_ui::Rect got = lay_out(app, 1000, 800);
    EXPECT_GT(want.width(), 1);
    EXPECT_NEAR(got.x0, want.x0, 0.01);
    EXPECT_NEAR(got.y0, want.y0, 0.01);
    EXPECT_NEAR(got.width(), want.width(), 0.01);
    EXPECT_NEAR(got.height(), want.height(), 0.01);
    // Laying out records the window as the app's bounds.
    EXPECT_EQ(app.app_bounds(), (vesk_ui::Rect{0, 0, 1000, 800}));
  }
}

TEST(AppLayout, AttachedChromeAndTheVideoPlayerCoverTheFloatingCall) {
  ChatApp app = initial_app_state();
  app.call_video.emplace();
  lay_out(app, 1000, 800);
  // After an attached layout the chrome exists and matches the fallback rectangle, 250 wide.
  auto chrome = app.floating_placement.attached_chrome();
  ASSERT_TRUE(chrome);
  EXPECT_EQ(*chrome, vesk_ui::Rect::from_xywh(505, 240, 250, 184));
  EXPECT_EQ(app.floating_placement.size().width, 250);
  // The player always covers the floating call's rectangle.
  EXPECT_EQ(app.call_video->rect(),
            app.floating_placement.rect(app.app_bounds(), app.app_bounds()));
}

}  // namespace
}  // namespace chat

namespace chat {
namespace {

// The program's own call rows are its own to mend. An orderly end in a call leaves it before
// going offline; a start finds the rows a killed run left and removes them, never another
// user's, and not the row of a call it runs.
TEST(AppSync, OwnCallRowsAreMendedAtAnOrderlyEndAndAtTheNextStart) {
  struct Case {
    const char* name;
    bool in_call_at_start;  // a running call was adopted before the first turn
  };
  // Each case starts with stale own rows in both voice channels; the second case adopts the call
  // in c_w before the first turn.
  for (const Case& c : {Case{"fresh start", false}, Case{"call adopted", true}}) {
    SCOPED_TRACE(c.name);
    OpenChannel f;
    f.app.live = true;
    f.voice_channel("c_v", "ws_a", "voice", 1);
    f.voice_channel("c_w", "ws_a", "other voice", 2);
    doc_join_call(f.doc(), "c_v", "u_me");  // left by a killed run
    doc_join_call(f.doc(), "c_v", "u_other");
    doc_join_call(f.doc(), "c_w", "u_me");
    if (c.in_call_at_start) f.app.enter_call("c_w");
    f.sync();
    auto users = [&](std::string_view channel) {
      std::vector<std::string> out;
      for (const auto& p : doc_read_call_participants(f.doc(), channel)) out.push_back(p.user);
      return out;
    };
    // The first turn removes the local user's rows except the one in the adopted call, and keeps
    // the other user's row.
    EXPECT_EQ(users("c_v"), std::vector<std::string>{"u_other"});
    EXPECT_EQ(users("c_w"), c.in_call_at_start ? std::vector<std::string>{"u_me"}
                                               : std::vector<std::string>{});
    // Only once per run: a row of the running call's own comes and stays.
    join_voice_channel(f.app, f.state, "c_v");
    f.sync();
    // Two rows: the other user's and the one just joined.
    EXPECT_EQ(users("c_v").size(), 2u);

    // An orderly end leaves the call first, removing the own row and unpublishing, and then writes
    // the local user offline.
    f.app.closing(f.state);
    EXPECT_EQ(users("c_v"), std::vector<std::string>{"u_other"});
    EXPECT_FALSE(f.app.call_flags.in_call);
    EXPECT_TRUE(f.published().empty());
    for (const auto& p : doc_read_people(f.doc()))
      if (p.id == "u_me") {
        EXPECT_EQ(p.status, PresenceStatus::Offline);
      }
  }
}

}  // namespace
}  // namespace chat
