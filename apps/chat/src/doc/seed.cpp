/*
 * Fills an empty workspace document either with a small home workspace or with demo content. Both
 * seeders go through begin_seeding, which sets the ROOT "seeded" flag before writing anything, so
 * only the first seeder called on a document writes. run_seeding_step chooses between them from
 * SeedingState. Live mode seeds the home workspace only when the document is unseeded and then
 * brings the local user's record up to date on every call. Afterwards a one-time migration moves
 * demo attachment references from "path" to "blob", bounded in the channels, messages and writes
 * it touches per call.
 */
#include "doc/seed.hpp"

#include <utility>
#include <vector>

#include "doc/readers.hpp"
#include "doc/writers.hpp"

namespace chat {

namespace {

constexpr std::string_view kDemoScheme = "vesk-demo://";
// The migration looks at the first 256 channel keys and 256 list elements in all, accepts paths up
// to 256 bytes, and rewrites at most 32 attachments per call.
constexpr std::size_t kMigrationKeyLimit = 256;
constexpr std::size_t kMigrationMessageLimit = 256;
constexpr std::size_t kMigrationPathLimit = 256;
constexpr std::size_t kMigrationBatch = 32;

struct DemoPerson {
  std::string_view id;
  std::string_view name;
  std::string_view initials;
  std::int64_t color_idx;
  PresenceStatus status;
};

// Written in this order by seed_demo_data. The local user takes color index 0, the same value
// default_local_person gives.
constexpr DemoPerson kPeople[] = {
    {demo::kLocalUser, "You", "ME", 0, PresenceStatus::Online},
    {demo::kPerson1, "Mara Lindqvist", "ML", 1, PresenceStatus::Online},
    {demo::kPerson2, "Theo Okafor", "TO", 2, PresenceStatus::Idle},
    {demo::kPerson3, "Priya Raman", "PR", 3, PresenceStatus::Online},
    {demo::kPerson4, "Jonas Becker", "JB", 5, PresenceStatus::Dnd},
    {demo::kPerson5, "Lena Duarte", "LD", 6, PresenceStatus::Offline},
};

struct DemoChannel {
  std::string_view id, workspace, category, name, topic;
  ChannelKind kind;
  std::uint32_t order;
};

// order counts within a category: the text channels of a category are 0..3 and its voice channels
// 0..1.
constexpr DemoChannel kChannels[] = {
    {"c_general", "ws_acme", "cat_acme_main", "general", "Company-wide announcements",
     ChannelKind::Text, 0},
    {"c_crit", "ws_acme", "cat_acme_main", "design-crit", "Share work, get sharp feedback",
     ChannelKind::Text, 1},
    {"c_frontend", "ws_acme", "cat_acme_main", "frontend", "ui toolkit + app shells",
     ChannelKind::Text, 2},
    {"c_random", "ws_acme", "cat_acme_main", "random", "Off-topic & watercooler", ChannelKind::Text,
     3},
    {"c_standup", "ws_acme", "cat_acme_voice", "Daily Standup", "", ChannelKind::Voice, 0},
    {"c_huddle", "ws_acme", "cat_acme_voice", "Design Huddle", "", ChannelKind::Voice, 1},
    {"c_kernel", "ws_vesk", "cat_vesk_eng", "kernel", "bootc + immutable base", ChannelKind::Text,
     0},
    {"c_compositor", "ws_vesk", "cat_vesk_eng", "compositor", "2D clusters & sandboxing",
     ChannelKind::Text, 1},
    {"c_fssync", "ws_vesk", "cat_vesk_eng", "fs-sync", "offline-first file replication",
     ChannelKind::Text, 2},
    {"c_releases", "ws_vesk", "cat_vesk_eng", "releases", "ship logs", ChannelKind::Text, 3},
    {"c_warroom", "ws_vesk", "cat_vesk_voice", "War Room", "", ChannelKind::Voice, 0},
    {"c_ideas", "ws_jam", "cat_jam_main", "ideas", "weekend hacks", ChannelKind::Text, 0},
    {"c_music", "ws_jam", "cat_jam_main", "music", "now playing", ChannelKind::Text, 1},
};

using Reactions = std::vector<ReactionGroup>;

// Fills only author, time, text, reactions, attachment and parent. The id is passed separately to
// doc_insert_message, and doc_seed_message takes no id.
Message demo_message(std::string_view author, std::int64_t ts, std::string_view text,
                     Reactions reactions = {}, std::optional<Attachment> attachment = {},
                     std::optional<std::string> parent = {}) {
  Message m;
  m.author = std::string(author);
  m.ts = ts;
  m.text = std::string(text);
  m.reactions = std::move(reactions);
  m.attachment = std::move(attachment);
  m.parent = std::move(parent);
  return m;
}

// Copies the views into owned strings for a reaction's user list.
std::vector<std::string> users(std::initializer_list<std::string_view> ids) {
  return {ids.begin(), ids.end()};
}

// Sets the flag; false when the document was seeded already.
bool begin_seeding(Document& doc) {
  // Checking and setting the flag in one place makes the two seeders exclusive: whichever runs
  // first writes, and later calls of either return false at once.
  if (doc_is_seeded(doc)) return false;
  put_bool(doc, ROOT, "seeded", true);
  return true;
}

void seed_crit_conversation(Document& doc) {
  using namespace demo;
  const std::string_view crit = "c_crit";
  // Inserted with fixed ids in time order. The replies at the end name "m_concept" as their
  // parent.
  doc_insert_message(
      doc, crit, "m_open",
      demo_message(
          kPerson1, 1782471840,
          "Morning! Pushed the new call overlay mock — pulling tiles into a 2x2 grid reads "
          "way calmer than the old filmstrip.",
          {{"🎉", users({kLocalUser, kPerson2})}}));
  doc_insert_message(
      doc, crit, "m_concept",
      demo_message(
          kPerson1, 1782471900,
          "Here's the frame — the host tile keeps the live camera, everyone else collapses "
          "to chips when they're audio-only.",
          {{"❤️", users({kLocalUser, kPerson3, kPerson2})}, {"🔥", users({kPerson4})}},
          Attachment{Attachment::Image{"call-overlay-v3.png", "vesk-demo://call-grid", 640, 360}}));
  doc_insert_message(doc, crit, "m_me1",
                     demo_message(kLocalUser, 1782472140,
                                  "Love it. One ask: can the 'follow the host' affordance live on "
                                  "the host tile itself instead of the controls bar?"));
  doc_insert_message(
      doc, crit, "m_theme",
      demo_message(kPerson2, 1782472560,
                   "+1 — and we should read every colour from the OS theme so it matches whatever "
                   "the cluster is themed to.",
                   {{"👍", users({kLocalUser, kPerson1})}}));
  doc_insert_message(
      doc, crit, "m_notes",
      demo_message(
          kPerson4, 1782473400, "Dropping the transport notes here so they don't get lost.", {},
          Attachment{Attachment::File{"transport-notes.md", "demo:transport-notes", 18944}}));
  doc_insert_message(
      doc, crit, "m_clip",
      demo_message(kPerson3, 1782473760,
                   "Screen recording of the tile-promotion motion — this is the feel I'm after:",
                   {{"🔥", users({kLocalUser, kPerson1})}},
                   Attachment{Attachment::Video{"tile-promotion.webm", "demo:tile-promotion", 1280,
                                                720, 6815744}}));
  // Built apart from the others so it can be marked edited with one earlier version. That
  // version's time, 1782475020, is 120 s before the message's 1782475140.
  Message stage = demo_message(
      kPerson3, 1782475140,
      "Wired the screen-share stage — whoever presents gets a big featured tile and everyone else "
      "drops to the filmstrip beneath it. Reads really cleanly.",
      {{"🚀", users({kLocalUser, kPerson1, kPerson2, kPerson4})}, {"👀", users({kPerson5})}});
  stage.edited = true;
  stage.history.push_back(EditRecord{
      "Wired up screen-share — the presenter gets a featured tile, everyone else goes to a "
      "filmstrip.",
      1782475020});
  doc_insert_message(doc, crit, "m_stage", stage);
  doc_insert_message(doc, crit, "m_me2",
                     demo_message(kLocalUser, 1782475320,
                                  "That's the one. Starting a huddle to walk through the grid — "
                                  "jump in."));

  // The thread on the frame, appended after the conversation although it happened earlier.
  const std::optional<std::string> concept_thread = std::string("m_concept");
  // Because these replies are appended after m_me2, stored order is not time order here: their
  // times, 1782472020 to 1782472200, fall between m_concept (1782471900) and m_theme (1782472560).
  doc_seed_message(doc, crit,
                   demo_message(kPerson2, 1782472020,
                                "Should the chips show a mic-level ring when someone's talking?",
                                {}, {}, concept_thread));
  doc_seed_message(
      doc, crit,
      demo_message(kPerson1, 1782472080,
                   "Yeah — a thin accent ring that pulses. I'll spec the motion token.",
                   {{"👍", users({kLocalUser})}}, {}, concept_thread));
  doc_seed_message(
      doc, crit,
      demo_message(kLocalUser, 1782472200, "Perfect, that keeps the audio-only state legible.", {},
                   {}, concept_thread));
}

}  // namespace

bool doc_is_seeded(const Document& doc) {
  return get_bool(doc, ROOT, "seeded");
}

void seed_home_workspace(Document& doc, std::string_view user_id, std::string_view name,
                         std::string_view initials) {
  // Returns when the document was seeded already, so none of the writes below repeat.
  if (!begin_seeding(doc)) return;
  doc_write_user(doc, user_id, name, initials, 0, PresenceStatus::Online);
  doc_write_workspace(doc, "ws_home", "My Workspace", "MW", 0, 0);
  doc_write_category(doc, "cat_home_text", "ws_home", "Channels", 0);
  doc_write_category(doc, "cat_home_voice", "ws_home", "Voice", 1);
  doc_write_channel(doc, "c_general", "ws_home", "cat_home_text", "general", "", ChannelKind::Text,
                    0);
  doc_write_channel(doc, "c_lounge", "ws_home", "cat_home_voice", "Lounge", "", ChannelKind::Voice,
                    0);
}

void seed_demo_data(Document& doc) {
  using namespace demo;
  if (!begin_seeding(doc)) return;
  // All six demo people, the local user included.
  for (const DemoPerson& p : kPeople) {
    doc_write_user(doc, p.id, p.name, p.initials, p.color_idx, p.status);
  }
  doc_write_workspace(doc, "ws_acme", "Acme Design", "AD", 0, 0);
  doc_write_workspace(doc, "ws_vesk", "Vesk Core", "VC", 1, 1);
  doc_write_workspace(doc, "ws_jam", "Weekend Jam", "WJ", 3, 2);
  doc_write_category(doc, "cat_acme_main", "ws_acme", "Channels", 0);
  doc_write_category(doc, "cat_acme_voice", "ws_acme", "Voice", 1);
  doc_write_category(doc, "cat_vesk_eng", "ws_vesk", "Engineering", 0);
  doc_write_category(doc, "cat_vesk_voice", "ws_vesk", "Voice", 1);
  doc_write_category(doc, "cat_jam_main", "ws_jam", "Hangout", 0);
  for (const DemoChannel& c : kChannels) {
    doc_write_channel(doc, c.id, c.workspace, c.category, c.name, c.topic, c.kind, c.order);
  }

  // Three people join c_huddle. Each joins before that person's call state is set, and each gets a
  // different one of the four flags set to true.
  doc_join_call(doc, "c_huddle", kPerson1);
  doc_set_call_state(doc, "c_huddle", kPerson1, true, false, false, false);
  doc_join_call(doc, "c_huddle", kPerson2);
  doc_set_call_state(doc, "c_huddle", kPerson2, false, true, false, false);
  doc_join_call(doc, "c_huddle", kPerson3);
  doc_set_call_state(doc, "c_huddle", kPerson3, false, false, false, true);

  seed_crit_conversation(doc);

  // The welcome message in c_general follows the design conversation.
  doc_seed_message(doc, "c_general",
                   demo_message(kPerson5, 1782464400,
                                "Welcome to Acme Design on Vesk 👋 Channels relate to the workspace "
                                "you're standing in — switch workspaces from the rail on the left.",
                                {{"👋", users({kLocalUser, kPerson1, kPerson2})}}));
}

bool doc_upsert_local_user(Document& doc, std::string_view id, std::string_view name,
                           std::string_view initials, std::int64_t color_idx,
                           PresenceStatus status) {
  using automerge::ScalarValue;
  // ensure_map creates "users" and users[id] when they are missing, so a new user gets all four
  // keys written and the function returns true.
  const ObjId user = ensure_map(doc, ensure_map(doc, ROOT, "users"), id);
  bool wrote = false;
  // Writes only when the stored value differs from the wanted one. For example, if only the status
  // was stored as "idle", just "status" is rewritten and the call returns true.
  auto sync = [&](std::string_view key, ScalarValue want) {
    if (get_scalar(doc, user, key) == want) return;
    (void)doc.put(user, key, std::move(want));
    wrote = true;
  };
  sync("name", std::string(name));
  sync("initials", std::string(initials));
  sync("color_idx", color_idx);
  sync("status", std::string(presence_status_name(status)));
  return wrote;
}

void migrate_demo_attachment_paths(Document& doc) {
  auto messages = get_map(doc, ROOT, "messages");
  if (!messages) return;
  // Candidates are collected first and written after the walk, so no attachment map changes while
  // the lists are still being read.
  std::vector<std::pair<ObjId, std::string>> found;
  std::size_t examined = 0;
  std::vector<std::string> channels = doc.keys(*messages);
  // Channel keys beyond the first 256 are ignored.
  if (channels.size() > kMigrationKeyLimit) channels.resize(kMigrationKeyLimit);
  for (const std::string& channel : channels) {
    if (examined >= kMigrationMessageLimit) break;
    auto list = get_list(doc, *messages, channel);
    if (!list) continue;
    const std::size_t n = doc.length(*list);
    // examined counts every list index, including non-map elements and messages without an
    // attachment, so each call checks at most 256 elements across all channels together.
    for (std::size_t i = 0; i < n && examined < kMigrationMessageLimit; ++i, ++examined) {
      auto message = get_map_at(doc, *list, i);
      if (!message) continue;
      auto attachment = get_map(doc, *message, "attachment");
      if (!attachment) continue;
      // An attachment with a non-empty blob is skipped. One with no "blob" key, or with an
      // empty-string blob, is a candidate.
      auto blob = doc.get(*attachment, "blob");
      if (blob && get_scalar(doc, *attachment, "blob") != automerge::ScalarValue(std::string()))
        continue;
      auto path = get_scalar(doc, *attachment, "path");
      const std::string* text = path ? std::get_if<std::string>(&*path) : nullptr;
      // The path must be a string of at most 256 bytes that begins with kDemoScheme. Anything else
      // is left alone.
      if (text == nullptr || text->size() > kMigrationPathLimit || !text->starts_with(kDemoScheme))
        continue;
      found.emplace_back(*attachment, *text);
    }
  }
  // Only the first 32 candidates are rewritten. The rest keep their "path" until a later call.
  if (found.size() > kMigrationBatch) found.resize(kMigrationBatch);
  for (const auto& [attachment, path] : found) {
    // The path text moves unchanged into "blob", and the "path" key is then removed.
    put_string(doc, attachment, "blob", path);
    delete_key(doc, attachment, "path");
  }
}

LocalIdentity default_local_person() {
  return LocalIdentity{std::string(demo::kLocalUser), "You", "ME", 0};
}

void run_seeding_step(Document& doc, SeedingState& state, const LocalIdentity& local) {
  // In live mode the document is seeded only while unseeded. The local user's four values are
  // compared and written on every call, so changes to the identity reach an already seeded
  // document.
  if (state.live) {
    if (!doc_is_seeded(doc)) {
      seed_home_workspace(doc, local.id, local.display_name, local.initials);
    }
    (void)doc_upsert_local_user(doc, local.id, local.display_name, local.initials,
                                static_cast<std::int64_t>(local.color_index),
                                PresenceStatus::Online);
  } else if (state.starter_seed) {
    // The screenshot seeders are called on every run, and the "seeded" flag makes each one write
    // only once per document.
    seed_home_workspace(doc, local.id, local.display_name, local.initials);
  } else {
    seed_demo_data(doc);
  }
  // The flag is set after a single call whatever that call moved, so each run rewrites at most 32
  // attachments.
  if (!state.attachments_migrated) {
    migrate_demo_attachment_paths(doc);
    state.attachments_migrated = true;
  }
}

}  // namespace chat
