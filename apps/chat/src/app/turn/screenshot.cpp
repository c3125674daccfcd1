/*
 * Renders a single still of the chat app for a named scene and writes it as a PNG.
 * render_screenshot first prepares the app: it starts from the initial state, applies the scene's
 * pre-layout settings, pins the clock, syncs state and waits for images. It then lays the app out
 * at the requested size and applies the floating-call placement, which needs the result of layout.
 * Finally it paints the frame at the environment's device scale and publishes the PNG through a
 * partial file that is renamed over the output. Any scene name that is not recognised falls back
 * to the plain reset.
 */
#include "app/turn/screenshot.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <iostream>
#include <system_error>

#include "app/input/context_menus.hpp"
#include "app/turn/startup.hpp"
#include "app/views/message_parts.hpp"
#include "attachments/attachments.hpp"
#include "offscreen/publish.hpp"
#include "vesk_ui/host/loop.hpp"
#include "vesk_ui/paint/offscreen.hpp"
#include "vesk_ui/state/state.hpp"
#include "vesk_ui/text/text_render.hpp"

namespace chat {

namespace {

using vesk_ui::Point;
using vesk_ui::Rect;

// Used when the options give no size, as logical units before device scaling.
constexpr std::uint32_t kDefaultShotWidth = 1280;
constexpr std::uint32_t kDefaultShotHeight = 800;

// Puts the toggle at value 0 and holds it there with the Hidden override. show_toggle is the
// mirror, with 1 and Shown.
void hide_toggle(AnimatedToggle& t) {
  t.value = 0;
  t.override_ = AnimatedToggle::Override::Hidden;
}
void show_toggle(AnimatedToggle& t) {
  t.value = 1;
  t.override_ = AnimatedToggle::Override::Shown;
}

// The baseline most scenes start from: no open thread, details hidden, and the floating placement
// at its default.
void reset_scene(ChatApp& app) {
  app.open_thread.reset();
  hide_toggle(app.details_toggle);
  app.floating_placement = vesk_ui::floating_surface::FloatingPlacement{};
}

// Opens the picker with two entries. The loading and error scenes start from this and then change
// the entries or the status.
void attach_scene(ChatApp& app) {
  reset_scene(app);
  app.attachment_picker_open = true;
  app.picker_entries = {
      PickerEntry{"vesk-demo://call-grid", "call-overlay-v3.png", 84992, false},
      PickerEntry{"vesk-demo://shared-shot", "design-handoff.png", 132480, false},
  };
}

// Unlike reset_scene, this leaves floating_placement as it is, and it joins the call channel.
void call_scene(ChatApp& app) {
  hide_toggle(app.details_toggle);
  app.open_thread.reset();
  app.enter_call("c_huddle");
}

// "floating-call-collapse-" followed by a decimal number that fits in 16 bits ("+" allowed).
std::optional<std::uint16_t> collapse_step(std::string_view scene) {
  constexpr std::string_view prefix = "floating-call-collapse-";
  if (!scene.starts_with(prefix)) return std::nullopt;
  std::string_view digits = scene.substr(prefix.size());
  // from_chars does not take a leading plus, so one is stripped here, and a second plus is still
  // rejected.
  if (digits.starts_with("+")) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint16_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

ChatApp seeded_app_state() {
  return initial_app_state();
}

// Sets the state each scene needs before layout. Scenes that skip reset_scene, such as starter and
// people, keep the rest of the initial state.
void apply_screenshot_scenario(ChatApp& app, std::string_view scene) {
  if (scene == "narrow") {
    reset_scene(app);
    hide_toggle(app.sidebar_toggle);
  } else if (scene == "history") {
    reset_scene(app);
    app.at_bottom = false;
    // Takes the list off the bottom with a fixed scroll offset of 220.
    app.scroll_offset = 220;
  } else if (scene == "compact") {
    reset_scene(app);
  } else if (scene == "starter") {
    app.open_thread.reset();
    app.floating_placement = {};
    app.starter_seed = true;
  } else if (scene == "people") {
    app.open_thread.reset();
    show_toggle(app.details_toggle);
    app.floating_placement = {};
  } else if (scene == "thread-narrow") {
    app.open_thread = "m_concept";
    show_toggle(app.details_toggle);
    app.floating_placement = {};
  } else if (scene == "collaboration") {
    app.open_thread = "m_concept";
    // Only the override is set here, and the toggle's value stays as the initial state has it.
    app.details_toggle.override_ = AnimatedToggle::Override::Shown;
    app.enter_call("c_huddle");
  } else if (scene == "context") {
    // Opens a channel menu with the listed items inside the app bounds at (240, 230). msgmenu does
    // the same for a message at (360, 300).
    open_context_menu(app, MenuSubject{MenuSubject::Kind::Channel, "c_frontend"}, {MenuItemKind::Delete, MenuItemKind::ArchiveToggle, MenuItemKind::Rename,
                       MenuItemKind::MoveUp, MenuItemKind::MoveDown},
                      app.app_bounds(), {240, 230});
  } else if (scene == "msgmenu") {
    reset_scene(app);
    open_context_menu(app, MenuSubject{MenuSubject::Kind::Message, "m_me2"}, {MenuItemKind::EditMessage, MenuItemKind::PinToggle, MenuItemKind::DeleteMessage},
                      app.app_bounds(), {360, 300});
  } else if (scene == "attach") {
    attach_scene(app);
  } else if (scene == "attach-loading") {
    attach_scene(app);
    // The loading scene empties the entries and leaves a pending request 0 with a status, while
    // the error scene keeps the entries and sets only the status.
    app.picker_entries.clear();
    app.pending_picker_request = 0;
    app.attachment_status = "Loading attachments…";
  } else if (scene == "attach-error") {
    attach_scene(app);
    app.attachment_status = "Attachment import failed: file is unavailable";
  } else if (scene == "edit") {
    reset_scene(app);
    app.edited_message = "m_me2";
    // The long text is placed with the caret at its end, and focus goes to the main editor rather
    // than the thread before update_editor_focus applies it.
    app.edit_field.set_text(
        "That's the one. Starting a huddle to walk through the grid — jump in. Moving it to 3pm "
        "so the west-coast folks can make it.");
    app.edit_field.move_caret_to_end();
    app.thread_focus = false;
    app.update_editor_focus();
  } else if (scene == "composer") {
    reset_scene(app);
    app.thread_focus = false;
    app.composer_preset =
        "Shipping the composer on the shared TextInput — real caret, selection, and Ctrl+C/V "
        "now.\nEnter sends, Shift+Enter for a new line.\nPlease check teh adress";
  } else if (scene == "call") {
    call_scene(app);
    app.call_flags.expanded = true;
  } else if (scene == "share") {
    call_scene(app);
    app.call_flags.expanded = true;
    app.call_flags.sharing = true;
  } else if (scene == "floating-call-attached" || scene == "floating-call" ||
             scene == "floating-call-hover" || scene == "floating-call-returning" ||
             scene == "floating-call-returned") {
    call_scene(app);
    app.call_flags.expanded = false;
  } else {
    reset_scene(app);
  }
}

void apply_floating_call_scenario(ChatApp& app, std::string_view scene) {
  // Names not starting with floating-call are left alone.
  if (!scene.starts_with("floating-call")) return;
  auto& placement = app.floating_placement;
  if (scene == "floating-call-attached") {
    // The attached scene only pins the handoff with 1000 and returns before anything detaches.
    placement.pin_handoff(1000);
    return;
  }
  const Rect& host = app.floating_host_rect;
  // The host rect is used only when its area is positive, and an empty host falls back to the
  // whole app bounds.
  Rect geometry = host.width() * host.height() > 0 ? host : app.app_bounds();
  Rect floating = placement.rect(app.app_bounds(), geometry);
  // Every other floating-call scene detaches the surface to (760, 300), keeping the size it has in
  // place.
  placement.detach_to_desktop({760, 300}, {floating.width(), floating.height()});
  if (auto n = collapse_step(scene)) {
    // Maps steps 0 to 1000 onto a transition held fixed from 1 down to 0. For example, step 250
    // gives t = 0.75, and steps above 1000 count as 1000, giving 0.
    double t = 1.0 - double(std::min<std::uint16_t>(*n, 1000)) / 1000.0;
    app.view_transition.fixed = std::clamp(t, 0.0, 1.0);
    app.view_transition.value = *app.view_transition.fixed;
    app.view_transition.running = true;
    app.call_flags.participants_open = false;
  }
  if (scene == "floating-call-hover") app.hovered_call_control = ui_target::CallLeave{};
  const bool returning = scene == "floating-call-returning" || scene == "floating-call-returned";
  // Returning scenes drag from 18 above the window's top centre to (720, 210), then pin the
  // handoff with 500 instead of 1000.
  if (returning) {
    Rect window = placement.rect(app.app_bounds(), geometry);
    placement.begin_drag({window.center().x, window.y0 - 18});
    placement.update_drag({720, 210}, app.app_bounds(), geometry);
  }
  if (scene == "floating-call-returned") {
    // The host confirms the surface with the window key "active-call:" + the call channel.
    placement.confirm_app_adoption(app.app_bounds());
  }
  placement.pin_handoff(returning ? 500 : 1000);
}

void wait_for_images(ChatApp& app) {
  // Without an image store nothing is requested or awaited.
  if (!app.image_store) return;
  for (const auto& m : app.message_list) {
    if (!m.attachment) continue;
    const auto* image = std::get_if<attachment::Image>(&m.attachment->value);
    if (!image) continue;
    std::string uri = blob_image_uri(image->blob);
    // Only attachment images the permissions allow are requested. Picker entries are requested
    // without a check.
    if (!app.permissions.check({vesk_ui::permissions::RequestKind::LoadImage, uri})) continue;
    app.image_store->request(uri);
  }
  for (const auto& entry : app.picker_entries) {
    // Path bytes as text; invalid sequences become U+FFFD.
    const std::string& raw = entry.path.native();
    std::string uri;
    if (offscreen::is_valid_utf8(raw)) {
      uri = raw;
    } else {
      // Each byte of 0x80 or above becomes its own replacement character, so in an invalid path
      // even a valid multibyte sequence is replaced byte by byte. For example, 'a', 0xFF, 'b'
      // becomes 'a', U+FFFD, 'b'.
      for (unsigned char c : raw)
        uri += c < 0x80 ? std::string(1, char(c)) : std::string("\xEF\xBF\xBD");
    }
    app.image_store->request(uri);
  }
  // Waits at most three seconds for the requested loads to settle before anything is painted.
  app.image_store->block_until_idle(std::chrono::seconds(3));
}

std::filesystem::path screenshot_partial_path(const std::filesystem::path& output,
                                              std::uint64_t pid) {
  return offscreen::partial_path(output, "chat.png", pid);
}

std::expected<void, std::string> render_screenshot(
    const vesk_ui::launch::ScreenshotOptions& options) {
  if (!options.output) return std::unexpected("missing screenshot output");
  const std::filesystem::path& output = *options.output;
  // A missing scene becomes the empty name, which selects the plain reset.
  const std::string scene = options.scene.value_or("");

  ChatApp app = seeded_app_state();
  apply_screenshot_scenario(app, scene);
  // Day labels count from a fixed day so the pictures stay the same.
  app.pinned_now = kSceneNow;

  // The size is logical. The pixel buffer below is the size times device_scale, rounded, so
  // 1280x800 at scale 2 becomes 2560x1600.
  const auto [width, height] =
      options.size.value_or(std::pair{kDefaultShotWidth, kDefaultShotHeight});
  vesk_ui::theme::Theme theme = vesk_ui::launch::shot_theme(options);
  auto presence = vesk_ui::presence::PresenceCtx::empty();
  auto perms = vesk_ui::permissions::PermissionContext::permissive();
  vesk_ui::text_render::TextRenderer text;
  text.set_text_scale(theme.text_scale);
  vesk_ui::state::State state;

  app.sync(state);
  // The images asked for are those the frame's permissions let it show.
  app.permissions = perms;
  wait_for_images(app);

  vesk_ui::widget::layout::LayoutTree tree;
  auto root = app.build_layout(tree);
  // Each layout step can fail, and its error text is returned before anything is written.
  if (!root) return std::unexpected(root.error().to_string());
  vesk_ui::bound_dispatch::BoundNodeMap map;
  if (auto r = map.rebuild(tree, *root); !r) return std::unexpected(r.error().to_string());
  if (auto r = vesk_ui::widget::layout::compute_widget_layout(
          tree, *root, map, Rect{0, 0, double(width), double(height)});
      !r)
    return std::unexpected(r.error().to_string());
  app.apply_layout(tree, *root, 0, 0);
  // Placement is computed after apply_layout, from the host rect and app bounds as they stand at
  // that point.
  apply_floating_call_scenario(app, scene);

  // Like the window, a HiDPI scale renders the same logical frame with more device pixels.
  const double device_scale = vesk_ui::host::scale_factor_from_env();
  vesk_ui::paint::Scene frame(width, height, device_scale);
  {
    // The painter lives in its own block, so it is gone before the frame goes to the renderer.
    vesk_ui::paint::Painter painter(frame);
    vesk_ui::widget::PaintCtx ctx{painter, theme, text};
    app.draw_with_presence(ctx, state, presence, perms);
    app.paint_floating_call(ctx);
  }

  std::error_code ec;
  std::filesystem::path dir = output.parent_path();
  if (dir.empty()) dir = ".";
  std::filesystem::create_directories(dir, ec);  // the write below reports a failure
  const std::filesystem::path partial = screenshot_partial_path(output, std::uint64_t(::getpid()));

  vesk_ui::offscreen::OffscreenRenderer renderer(
      std::uint32_t(std::lround(width * device_scale)),
      std::uint32_t(std::lround(height * device_scale)), device_scale);
  // The frame is rendered over the theme's window background.
  if (auto r = renderer.render_resilient(frame, theme.window_background); !r)
    return std::unexpected(r.error());
  auto png = renderer.encode_png();
  if (!png) return std::unexpected(png.error());
  // The PNG is written whole to the partial path, next to the output, and only then renamed over
  // it, so the output never holds a partly written picture.
  if (auto r = offscreen::write_file_atomically(partial, *png); !r)
    return std::unexpected("atomically publish png: " + r.error());
  if (auto r = offscreen::rename_file(partial, output); !r) {
    std::filesystem::remove(partial, ec);  // nothing half-published is left behind
    return std::unexpected(r.error());
  }

  // Flushed at once, so the line is out before the function returns.
  std::cout << "chat: wrote shot to " << output.native() << "\n" << std::flush;
  return {};
}

}  // namespace chat
