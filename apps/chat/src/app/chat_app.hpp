// The application object the host drives: the view model read from the workspace document, the
// selection, editors, pickers, hit regions, call state and media machinery. The document itself
// stays in the host's State; nothing here is saved.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/animated_toggle.hpp"
#include "app/call/call_layout.hpp"
#include "app/input/context_menus.hpp"
#include "app/input/ui_target.hpp"
#include "app/turn/refresh_cache.hpp"
#include "app/turn/search_index.hpp"
#include "app/turn/view_cache.hpp"
#include "attachments/attachments.hpp"
#include "actions/authorship.hpp"
#include "actions/local_calls.hpp"
#include "attachments/reply_channel.hpp"
#include "audio/devices.hpp"
#include "audio/pipelines.hpp"
#include "doc/message_chain.hpp"
#include "doc/view_model.hpp"
#include "identity/identity.hpp"
#include "media/transport.hpp"
#include "portal/screen_cast.hpp"
#include "records/call_continuation.hpp"
#include "records/chat_action.hpp"
#include "vesk_callstream/decoder.hpp"
#include "vesk_callstream/encoder.hpp"
#include "vesk_callstream/session.hpp"
#include "vesk_ui/action_host/action_host.hpp"
#include "vesk_ui/animation/transition.hpp"
#include "vesk_ui/color.hpp"
#include "vesk_ui/context_menu/context_menu.hpp"
#include "vesk_ui/floating_surface/floating_call_host.hpp"
#include "vesk_ui/floating_surface/floating_placement.hpp"
#include "vesk_ui/host/app_ports.hpp"
#include "vesk_ui/paint/image_store.hpp"
#include "vesk_ui/paint/image.hpp"
#include "vesk_ui/widget/permissions.hpp"
#include "vesk_ui/widget/presence.hpp"
#include "vesk_ui/text_input/text_input.hpp"
#include "vesk_ui/tooltip/tooltip.hpp"
#include "vesk_ui/video_player/video_player.hpp"
#include "vesk_ui/widget/widget.hpp"

namespace vesk_ui::state {
class State;
}

namespace chat {

struct ViewerContext;
struct MentionCandidate;

using vesk_ui::widget::text_input::TextInput;

// The local side of a call.
struct CallFlags {
  bool in_call = false;
  bool expanded = false;
  bool participants_open = false;
  bool muted = false;
  bool deafened = false;
  bool audio_only = false;
  bool sharing = false;
  bool operator==(const CallFlags&) const = default;
};

// What a context menu was opened for.
struct MenuSubject {
  enum class Kind : std::uint8_t { Channel = 0, Category = 1, Message = 2, Workspace = 3 };
  Kind kind = Kind::Channel;
  std::string id;
  bool operator==(const MenuSubject&) const = default;
};

struct OpenContextMenu {
  vesk_ui::widget::context_menu::ContextMenu menu;
  MenuSubject subject;
  std::vector<MenuItemKind> kinds;  // item kinds in display order
};

struct RenameTarget {
  enum class Kind : std::uint8_t { Channel, Category };
  Kind kind = Kind::Channel;
  std::string id;
  bool operator==(const RenameTarget&) const = default;
};

struct ChannelSwipe {
  vesk_ui::Point start;
  vesk_ui::Point current;
  // The pressed row's own channel: the inbox lists rows of every workspace, so a position in
  // the selected workspace's list would name another channel.
  std::string channel;
};

struct PendingImport {
  std::string channel;
  std::string author;
  std::uint64_t request = 0;
};

// One message for the host: the application identifier, the payload and its sequence number.
using HostEnvelope = vesk_ui::host_messages::AppMessageEnvelope;

struct PendingOffer {
  std::string session;
  ChatCallContinuation continuation;
};

// The side channel to the host: queued envelopes, the host session and the call hand-over.
struct HostLink {
  std::vector<HostEnvelope> outbound;
  std::uint64_t envelope_counter = 0;
  std::optional<std::string> host_session;
  std::optional<ChatCallContinuation> adopted;
  std::optional<PendingOffer> pending_offer;
  bool status_sent = false;
  bool adopt_requested = false;
  bool confirm_pending = false;
  std::optional<std::string> pending_host_leave;
};

// The participants list's open value: animated while in a call (created by the call's first
// frame), or fixed by a screenshot scene.
struct ViewTransition {
  vesk_ui::animation::animated::Transition transition =
      vesk_ui::animation::animated::Transition::open();
  bool created = false;
  bool last_open = true;
  double value = 1.0;
  bool running = false;
  std::optional<double> fixed;
};

// A decoded picture of a call member.
struct RgbaImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The same picture as an image to paint, made once when it arrives: the painter converts and
  // scales it on the first frame that shows it and keeps that copy (a picture without one is
  // converted each time it is painted).
  vesk_ui::paint::Image paintable;
};

class ChatApp final : public vesk_ui::widget::Widget,
                      public vesk_ui::host_messages::HostMessagePort,
                      public vesk_ui::realtime_continuity::CallContinuityPort,
                      public vesk_ui::floating_surface::FloatingCallHost {
 public:
  ChatApp();
  ChatApp(ChatApp&&) noexcept;
  ChatApp& operator=(ChatApp&&) noexcept;
  ~ChatApp() override;

  // --- widget interface ---------------------------------------------------------------------
  std::string_view name() const override { return "ChatApp"; }
  vesk_ui::host_messages::HostMessagePort* host_message_port() override { return this; }
  vesk_ui::floating_surface::FloatingCallHost* floating_call_host() override { return this; }
  const vesk_ui::floating_surface::FloatingCallHost* floating_call_host() const override {
    return this;
  }
  vesk_ui::realtime_continuity::CallContinuityPort* call_continuity_port() override {
    return this;
  }
  // The ports (host_link.cpp).
  std::vector<HostEnvelope> take_host_messages() override;
  void receive_host_message(const vesk_ui::host_messages::HostMessage& message) override;
  std::optional<vesk_ui::realtime_continuity::ContinuityPayload> export_call_continuation()
      override;
  bool adopt_call_continuation(const vesk_ui::realtime_continuity::ContinuityPayload& payload,
                               vesk_ui::state::State& state) override;
  void sync(vesk_ui::state::State& state) override;
  // The program is ending: the local user shows "offline" to the others from now on.
  void closing(vesk_ui::state::State& state) override;
  std::expected<vesk_ui::widget::layout::NodeId, vesk_ui::widget::layout::LayoutError> build_layout(
      vesk_ui::widget::layout::LayoutTree& tree) override;
  void apply_layout(const vesk_ui::widget::layout::LayoutTree& tree,
                    vesk_ui::widget::layout::NodeId node, double x, double y) override;
  vesk_ui::Rect app_bounds() const override { return app_bounds_; }
  void draw(vesk_ui::widget::PaintCtx& ctx, vesk_ui::state::State& state) override;
  void draw_with_presence(vesk_ui::widget::PaintCtx& ctx, vesk_ui::state::State& state,
                          const vesk_ui::presence::PresenceCtx& presence,
                          const vesk_ui::permissions::PermissionContext& permissions) override;
  std::vector<std::string> operation_namespaces() const override { return {"chat.operation"}; }
  // The host's road to the chat's operations, resources and search (app/input/operations.cpp,
  // app/input/app_resources.cpp).
  vesk_ui::widget::OperationStatus perform_operation_status(
      std::uint8_t operation_type, const vesk_actions::EncodedAction& action,
      vesk_ui::state::State& state) override;
  vesk_ui::widget::OperationStatus perform_app_action(const vesk_actions::EncodedAction& action,
                                                     vesk_ui::state::State& state) override;
  std::optional<vesk_ui::widget::OperationStatus> effect_outcome() const override;
  bool search_incomplete() const override;
  std::vector<vesk_actions::Resource> app_resource_tree(
      const vesk_ui::state::State& state) const override;
  std::optional<vesk_actions::Resource> resolve_app_resource(const vesk_ui::state::State& state,
                                                             std::string_view path) const override;
  std::vector<std::unique_ptr<vesk_ui::search::provider::SearchProvider>> search_provider()
      const override;
  std::optional<vesk_ui::a11y::AccessNode> accessibility() const override;
  bool has_open_popup() const override;
  std::optional<vesk_ui::Rect> popup_rect() const override;
  // The media pump alone, between frames; true when what the call shows changed (media_pump.cpp).
  bool pump(vesk_ui::state::State& state) override;
  // In a call the media pump keeps the pace of the audio packets.
  std::optional<std::chrono::milliseconds> pump_interval() const override;
  bool needs_animation_frame() const override;
  bool take_refresh_request() override { return std::exchange(refresh_requested, false); }
  // The attachments' contents, for the host to fetch and share (turn/shared_blobs.cpp).
  std::uint64_t shared_blobs_revision() const override { return blobs_revision; }
  std::vector<vesk_ui::SharedBlob> shared_blobs() const override;
  std::optional<std::vector<automerge::ChangeHash>> take_dispatch_checkpoint() {
    return action_host.take_dispatch_checkpoint();
  }
  bool is_dragging_call_surface() const { return floating_placement.is_dragging(); }

  // --- input and accessibility (app/input/input.cpp) -------------------------------------------------
  void handle_event(const vesk_ui::widget::Event& event, vesk_ui::widget::Modifiers mods,
                    vesk_ui::state::State& state, bool& handled, double scale) override;
  bool perform_semantic_action(std::string_view control_id,
                               const vesk_ui::a11y::SemanticAction& action,
                               vesk_ui::state::State& state) override;
  std::optional<vesk_ui::Rect> synthetic_accessibility_rect(int kind,
                                                            std::size_t index) const override;
  bool focus_synthetic_accessibility(int kind, std::size_t index) override;
  // The floating call host (floating_call.cpp).
  std::optional<vesk_ui::floating_surface::PendingSurfaceRequest> take_surface_request() override;
  void paint_floating_call(vesk_ui::widget::PaintCtx& ctx) override;
  std::vector<vesk_ui::floating_surface::DetachedWindow> detached_windows() const override;
  std::optional<std::string> window_key() const override;
  void set_host_rect(const vesk_ui::Rect& rect) override;
  void handle_surface_message(const vesk_ui::floating_surface::SurfaceMessage& message) override;

  // --- refresh and queries --------------------------------------------------------------------
  void refresh_from_document(vesk_ui::state::State& state);
  const Channel* find_channel(std::string_view id) const;
  const Message* find_message(std::string_view id) const;
  const Category* find_category(std::string_view id) const;
  const Person* find_person(std::string_view id) const;
  bool is_local_user(std::string_view id) const;
  // The local user as the one asking for a change: every id is_local_user accepts.
  Asker asker() const;
  // Whether the inbox lists the channel: a text channel, not archived, of a workspace that is
  // still there.
  bool inbox_lists(const Channel& channel) const;
  bool has_other_people() const;
  std::vector<CallParticipant> voice_participants(std::string_view channel) const;
  std::string person_display_name(std::string_view id) const;
  std::string name_for_user(std::string_view id) const;
  std::optional<std::string> thread_draft_key() const;
  std::vector<MentionCandidate> mention_candidates() const;
  ViewerContext current_workspace_summary() const;
  // The sidebar's channel order: the selected workspace's channels that are not archived,
  // stably sorted by order.
  std::vector<Channel> sorted_channels() const;
  void update_editor_focus();
  void reset_floating_placement();
  // Top-level messages of a channel and the local user's read marker there: from what the last
  // refresh read while the document has not changed since, else from the document.
  std::uint64_t top_level_count(const automerge::Document& doc, std::string_view channel);
  std::int64_t local_read_marker(const automerge::Document& doc, std::string_view channel);

  // --- per-turn steps ---------------------------------------------------------------------------
  bool can_write() const;
  void dispatch(vesk_ui::state::State& state, const ChatAction& action);
  void mark_channel_read(vesk_ui::state::State& state);
  void enter_call(std::string_view channel);
  void clear_call();
  // Presence names and colours of the frame's presence context.
  void sync_presence(const vesk_ui::presence::PresenceCtx& presence);

  // --- editors ----------------------------------------------------------------------------------
  TextInput composer;
  TextInput thread_composer;
  TextInput edit_field;
  TextInput rename_field;
  std::optional<std::uint64_t> pending_picker_request;

  // --- call and floating surface ----------------------------------------------------------------
  vesk_ui::floating_surface::FloatingPlacement floating_placement;
  std::optional<vesk_ui::floating_surface::PendingSurfaceRequest> pending_surface_request;
  std::string call_channel;
  CallFlags call_flags;
  std::optional<vesk_ui::widget::video_player::VideoPlayer> call_video;
  CallBarMetrics call_bar_metrics;
  CallBarMetricsKey call_bar_metrics_key;

  // --- permissions and images -------------------------------------------------------------------
  vesk_ui::permissions::PermissionContext permissions =
      vesk_ui::permissions::PermissionContext::permissive();
  std::unique_ptr<vesk_ui::image_store::ImageStore> image_store;

  // --- input and popups -------------------------------------------------------------------------
  std::optional<std::size_t> focus_index;
  // The last key press activated a focused control: the text it also produces (a space) is
  // not typed into a draft.
  bool key_activated_control = false;
  std::optional<OpenContextMenu> context_menu;
  std::optional<RenameTarget> rename_target;
  std::vector<HitRegion> hit_regions;
  vesk_ui::Point pointer_position;
  std::optional<UiTarget> hovered_call_control;
  std::optional<ChannelSwipe> channel_swipe;
  vesk_ui::Point emoji_anchor;
  vesk_ui::Point history_anchor;
  vesk_ui::widget::tooltip::TooltipHost tooltip_host;
  vesk_ui::action_host::ActionHost action_host;

  // --- view model -------------------------------------------------------------------------------
  std::vector<Workspace> workspace_list;
  std::vector<Channel> channel_list;
  std::vector<Category> category_list;
  // Channels whose unread count is not known yet (their messages are still to be read in): they
  // show no count, and no total is shown while one is among them.
  std::set<std::string, std::less<>> unread_unknown;
  std::vector<Person> people;
  std::vector<Message> message_list;
  MessageChain all_messages;  // points into refresh_cache; valid until the next refresh
  std::vector<Person> user_list;
  std::map<std::string, std::vector<CallParticipant>> voice_map;
  std::string composer_draft;
  std::string thread_draft;

  // --- refresh caches: what the last refresh read, so that the next reads only what changed ----
  std::unique_ptr<RefreshCache> refresh_cache;
  // The search the host's palette and the desktop's search open onto, kept up to date.
  std::unique_ptr<SearchIndex> search_index;
  bool reading_in = false;  // channels or message ids still being read in
  // The channel message_list was copied for, and its buffer then: a list replaced from outside
  // is copied afresh rather than patched.
  std::string message_list_channel;
  const Message* message_list_data = nullptr;
  std::size_t message_list_size = 0;

  // --- selection --------------------------------------------------------------------------------
  std::string selected_workspace;
  std::string current_workspace;
  std::string current_channel;
  std::optional<std::string> open_thread;
  std::optional<std::string> revealed_message;
  std::optional<std::string> focused_person;
  std::optional<std::string> emoji_target;
  std::optional<std::string> history_message;
  std::optional<std::string> edited_message;

  // --- attachments ------------------------------------------------------------------------------
  std::vector<PickerEntry> picker_entries;
  std::optional<PendingImport> pending_import;
  std::optional<std::string> attachment_status;
  std::pair<ReplySender<ListingReply>, ReplyReceiver<ListingReply>> picker_results =
      reply_channel<ListingReply>();
  std::pair<ReplySender<ImportReply>, ReplyReceiver<ImportReply>> import_results =
      reply_channel<ImportReply>();
  std::uint64_t picker_request_counter = 0;
  std::uint64_t import_request_counter = 0;
  // The import the host started as an Effect (its request number), and how the last import
  // ended (its request number and the failure's text, none when shared), so that the host can
  // tell its user.
  std::optional<std::uint64_t> host_import;
  std::optional<std::pair<std::uint64_t, std::optional<std::string>>> import_outcome;

  // --- host side channels -----------------------------------------------------------------------
  HostLink host_link;

  // --- local user -------------------------------------------------------------------------------
  LocalIdentity local_identity;
  std::vector<std::string> local_aliases;

  // --- media ------------------------------------------------------------------------------------
  std::unique_ptr<MediaTransport> media_transport;
  std::unique_ptr<vesk_callstream::encoder::H264Encoder> camera_encoder;
  std::unique_ptr<vesk_callstream::session::VideoStreamSender> screen_sender;
  std::map<std::string, RgbaImage> camera_images;
  std::map<std::string, RgbaImage> screen_images;
  std::unique_ptr<ScreenSource> screen_source;
  std::map<std::string, std::unique_ptr<vesk_callstream::decoder::H264Decoder>> camera_decoders;
  std::map<std::string, std::unique_ptr<vesk_callstream::session::VideoStreamReceiver>>
      screen_receivers;
  std::map<std::pair<std::string, MediaKind>, std::uint64_t> last_sequence;
  std::optional<MicrophoneCapture> mic_capture;
  std::optional<AudioPlayback> playback;
  std::optional<VideoCapture> camera_capture;
  std::optional<VideoCapture> screen_capture;
  std::uint64_t send_counter = 0;
  bool cues_enabled = false;
  std::optional<std::string> call_status;
  // The endpoint key each member's published ticket names: received frames must come from it.
  std::map<std::string, std::string, std::less<>> call_member_keys;
  std::map<std::string, std::string, std::less<>> call_member_keys_by_ticket;
  // Devices found missing or failed in this call. A failed device is tried again only when a
  // device of its kind comes or goes (device_watch), when it is switched back on (unmute,
  // undeafen) or the call is joined again, so a missing one costs nothing per turn.
  bool capture_failed = false;      // the microphone: none found, or it stopped with an error
  bool playback_failed = false;     // the sound output: none found, or it stopped with an error
  bool camera_unavailable = false;  // no camera, or it stopped with an error: the camera is off
  std::uint64_t pictures_received = 0;  // members' pictures taken in: each changes the screen
  // Microphones, outputs and cameras coming and going, followed while in a call.
  std::unique_ptr<DeviceWatch> device_watch;
  bool device_watch_tried = false;  // started (or found impossible) for this call
  // The talking flag last published for this call: true only while sound can really be sent.
  std::optional<bool> published_talking;
  // The call actions applied to the document by any road (the palette, the desktop search, the
  // executor); the running call follows those about the local user.
  std::shared_ptr<LocalCallActions> local_call_actions = make_local_call_actions();

  // --- view state -------------------------------------------------------------------------------
  AnimatedToggle sidebar_toggle{true};
  AnimatedToggle details_toggle{false};
  ViewTransition view_transition;
  std::map<std::string, std::string, std::less<>> presence_names;
  std::map<std::string, vesk_ui::Rgb8, std::less<>> presence_colors;
  std::optional<std::string> composer_preset;
  double scroll_offset = 0;
  double content_height = 0;
  // The attachments the message list painted last (fetched first when missing), and what the
  // host's list of contents was last built from.
  std::vector<vesk_ui::SharedBlob> shown_blobs;
  std::uint64_t blobs_revision = 0;
  std::optional<automerge::ChangeMark> blobs_mark;
  vesk_ui::Rect floating_host_rect;
  vesk_ui::Rect app_bounds_;
  float scale_factor = 1.0f;
  // The "now" of day labels: the clock unless a scene pins it for a reproducible picture.
  std::optional<std::int64_t> pinned_now;
  // Text measured by earlier frames (painting only reads the app, so this is mutable).
  mutable ViewCache view_cache;

  // --- flags ------------------------------------------------------------------------------------
  bool inbox_mode = false;
  bool thread_focus = false;
  bool at_bottom = true;
  bool reveal_pending = false;
  bool emoji_picker_open = false;
  bool attachment_picker_open = false;
  bool narrow_layout = false;
  bool compact_layout = false;
  bool animating = false;
  bool refresh_requested = false;
  bool starter_seed = false;
  bool live = false;
  bool publish_share_pending = false;
  bool attachments_migrated = false;
  // The local user's call rows left by a killed run were looked for (once per run).
  bool stale_call_rows_dropped = false;

 private:
  std::optional<vesk_ui::widget::layout::NodeId> root_node_;
  std::optional<vesk_ui::widget::layout::NodeId> video_node_;
};

// The call steps of a turn: adopting a handed-over call (host_link.cpp) and the media pump
// (media_pump.cpp).
void adopt_pending_continuation(ChatApp& app, vesk_ui::state::State& state);
void media_pump(ChatApp& app, vesk_ui::state::State& state);

// Releases every capture, playback, codec and per-member picture of a call.
void release_call_media(ChatApp& app);

}  // namespace chat
