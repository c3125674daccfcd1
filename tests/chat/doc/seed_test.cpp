/*
 * Covers the ways a document gets its first content, plus one repair pass. seed_demo_data fills a
 * fixed demo set of people, workspaces, channels, calls and messages, and seed_home_workspace
 * builds a single-user workspace. run_seeding_step picks between these from a SeedingState and the
 * local identity. A root "seeded" flag keeps later seeding from writing again.
 * migrate_demo_attachment_paths moves demo references from an attachment's path key into its blob
 * key, in batches of bounded size.
 */
#include "doc/seed.hpp"

#include "doc_fixture.hpp"

namespace chat::testing {
namespace {

using DocSeedTest = DocTest;

TEST_F(DocSeedTest, DemoContentAsTabled) {
  seed_demo_data(doc);
  EXPECT_TRUE(doc_is_seeded(doc));

  const auto people = doc_read_people(doc);
  ASSERT_EQ(people.size(), 6u);
  struct PersonRow {
    std::string_view id;
    std::int64_t color;
    PresenceStatus status;
  };
  // Colour indexes run 0, 1, 2, 3, 5, 6, so index 4 is unused by the demo people. The table
  // therefore pins each index instead of expecting a plain sequence.
  for (const PersonRow& r : {PersonRow{demo::kLocalUser, 0, PresenceStatus::Online},
                             PersonRow{demo::kPerson1, 1, PresenceStatus::Online},
                             PersonRow{demo::kPerson2, 2, PresenceStatus::Idle},
                             PersonRow{demo::kPerson3, 3, PresenceStatus::Online},
                             PersonRow{demo::kPerson4, 5, PresenceStatus::Dnd},
                             PersonRow{demo::kPerson5, 6, PresenceStatus::Offline}}) {
    auto p =
        std::find_if(people.begin(), people.end(), [&](const Person& p) { return p.id == r.id; });
    ASSERT_NE(p, people.end()) << r.id;
    EXPECT_EQ(p->color_idx, r.color) << r.id;
    EXPECT_EQ(p->status, r.status) << r.id;
    EXPECT_FALSE(p->agent);
    EXPECT_TRUE(p->id.starts_with("u_"));
    // The local user's name is not checked for two words. For the others, the initials are the
    // first byte of each of the first two words, so a name "Ab Cd" would give "AC".
    if (r.id != demo::kLocalUser) {
      // Two words, initials from their first letters.
      const auto space = p->name.find(' ');
      ASSERT_NE(space, std::string::npos) << p->name;
      EXPECT_EQ(p->initials, std::string(1, p->name[0]) + p->name[space + 1]);
    }
  }

  EXPECT_EQ(doc_read_workspaces(doc),
            (std::vector<Workspace>{{"ws_acme", "Acme Design", "AD", 0, 0},
                                    {"ws_vesk", "Vesk Core", "VC", 1, 1},
                                    {"ws_jam", "Weekend Jam", "WJ", 3, 2}}));
  EXPECT_EQ(doc_read_categories(doc).size(), 5u);
  const auto channels = doc_read_channels(doc);
  EXPECT_EQ(channels.size(), 13u);
  std::size_t voice = 0;
  for (const Channel& c : channels) voice += c.kind == ChannelKind::Voice;
  EXPECT_EQ(voice, 3u);

  // c_huddle holds three members and c_standup none. c_warroom is checked only for its member map:
  // a voice channel keeps that map even when it is empty.
  const auto call = doc_read_call_participants(doc, "c_huddle");
  ASSERT_EQ(call.size(), 3u);
  EXPECT_EQ(call[0],
            (CallParticipant{std::string(demo::kPerson1), {}, true, false, false, false, false}));
  EXPECT_TRUE(doc_read_call_participants(doc, "c_standup").empty());
  EXPECT_TRUE(get_map(doc, *get_map(doc, ROOT, "voice"), "c_warroom"));

  const auto crit = doc_read_messages(doc, "c_crit");
  ASSERT_EQ(crit.size(), 11u);
  std::vector<std::int64_t> times;
  for (const Message& m : crit) times.push_back(m.ts);
  // Read order is list order, not time order. The reply timestamps 1782472020, 1782472080 and
  // 1782472200 fall between those of the second and fourth messages, yet they come last.
  EXPECT_EQ(times, (std::vector<std::int64_t>{1782471840, 1782471900, 1782472140, 1782472560,
                                              1782473400, 1782473760, 1782475140, 1782475320,
                                              1782472020, 1782472080, 1782472200}))
      << "the thread replies stand after message 8";
  EXPECT_EQ(crit[0].id, "m_open");
  EXPECT_EQ(crit[0].reactions,
            (std::vector<ReactionGroup>{
                {"🎉", {std::string(demo::kLocalUser), std::string(demo::kPerson2)}}}));
  // The seeded image keeps a demo reference as its blob with a 640×360 size. The other attachments
  // use a "demo:" blob, a form is_valid_new_message refuses for new messages.
  EXPECT_EQ(
      crit[1].attachment,
      (Attachment{Attachment::Image{"call-overlay-v3.png", "vesk-demo://call-grid", 640, 360}}));
  EXPECT_EQ(crit[1].reactions.size(), 2u);
  EXPECT_EQ(crit[1].reactions[0].users.size(), 3u);
  const auto* file = std::get_if<Attachment::File>(&crit[4].attachment->value);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->name.ends_with(".md"));
  EXPECT_TRUE(file->blob.starts_with("demo:"));
  EXPECT_EQ(file->size, 18944u);
  EXPECT_EQ(crit[5].id, "m_clip");
  EXPECT_EQ(crit[5].attachment,
            (Attachment{Attachment::Video{"tile-promotion.webm", "demo:tile-promotion", 1280, 720,
                                          6815744}}));
  // Message 7 was edited once. Its one history record has timestamp 1782475020, earlier than the
  // message's own 1782475140.
  EXPECT_TRUE(crit[6].edited);
  EXPECT_EQ(crit[6].history.size(), 1u);
  EXPECT_EQ(crit[6].history[0].ts, 1782475020);
  EXPECT_EQ(crit[6].reactions[0].emoji, "🚀");
  EXPECT_EQ(crit[6].reactions[0].users.size(), 4u);
  EXPECT_EQ(crit[7].id, "m_me2");
  // The three replies hang off m_concept and have 34-character ids ("m_" plus 32 characters),
  // unlike the short top-level ids such as m_open and m_clip.
  for (std::size_t i = 8; i < 11; ++i) {
    EXPECT_EQ(crit[i].parent, "m_concept");
    EXPECT_TRUE(crit[i].id.starts_with("m_"));
    EXPECT_EQ(crit[i].id.size(), 34u);
  }
  for (const Message& m : crit) {
    EXPECT_TRUE(m.mentions.empty());
    EXPECT_FALSE(m.reference);
    EXPECT_FALSE(m.work);
    EXPECT_FALSE(m.pinned);
  }
  const auto general = doc_read_messages(doc, "c_general");
  ASSERT_EQ(general.size(), 1u);
  EXPECT_EQ(general[0].author, demo::kPerson5);
  EXPECT_EQ(general[0].reactions[0].users.size(), 3u);
  EXPECT_FALSE(get_map(doc, ROOT, "drafts"));
  EXPECT_FALSE(get_map(doc, ROOT, "read"));
}

// Once the first seed has settled, both a second demo seed and a home seed write nothing, and the
// message count stays 11, so seeding does not duplicate content.
TEST_F(DocSeedTest, SeedingHappensOnce) {
  seed_demo_data(doc);
  settle();
  seed_demo_data(doc);
  seed_home_workspace(doc, "u_x", "X", "X");
  EXPECT_EQ(writes(), 0u);
  EXPECT_EQ(doc_read_messages(doc, "c_crit").size(), 11u);

  // A document whose only content is seeded = true gets no home workspace, even though it holds no
  // workspaces at all.
  Document other;
  put_bool(other, ROOT, "seeded", true);
  seed_home_workspace(other, "u_x", "X", "X");
  EXPECT_TRUE(doc_read_workspaces(other).empty()) << "a document seeded elsewhere stays as it is";
}

TEST_F(DocSeedTest, HomeWorkspace) {
  // A home seed writes one online, non-agent person with colour 0. It also writes one workspace, a
  // text category at order 0 and a voice category at order 1, one channel in each, and a member
  // map for the voice channel.
  seed_home_workspace(doc, "u_1", "Ada Lovelace", "AL");
  EXPECT_EQ(doc_read_people(doc),
            (std::vector<Person>{{"u_1", "Ada Lovelace", "AL", 0, PresenceStatus::Online, false}}));
  EXPECT_EQ(doc_read_workspaces(doc),
            (std::vector<Workspace>{{"ws_home", "My Workspace", "MW", 0, 0}}));
  EXPECT_EQ(doc_read_categories(doc),
            (std::vector<Category>{{"cat_home_text", "ws_home", "Channels", 0, false},
                                   {"cat_home_voice", "ws_home", "Voice", 1, false}}));
  EXPECT_EQ(doc_read_channels(doc),
            (std::vector<Channel>{{"c_general", "ws_home", "cat_home_text", "general", "", 0, 0,
                                   ChannelKind::Text, false},
                                  {"c_lounge", "ws_home", "cat_home_voice", "Lounge", "", 0, 0,
                                   ChannelKind::Voice, false}}));
  EXPECT_TRUE(get_map(doc, *get_map(doc, ROOT, "voice"), "c_lounge"));
}

TEST_F(DocSeedTest, LiveTurnsSeedHomeAndKeepTheLocalUserCurrent) {
  const LocalIdentity me{"u_me1", "Ada Lovelace", "AL", 5};
  // In live mode the step seeds from the given identity, keeping its colour 5, and marks
  // attachment migration as done. A second step on the settled document writes nothing.
  SeedingState state{.live = true};
  run_seeding_step(doc, state, me);
  EXPECT_TRUE(state.attachments_migrated);
  EXPECT_EQ(
      doc_read_people(doc),
      (std::vector<Person>{{"u_me1", "Ada Lovelace", "AL", 5, PresenceStatus::Online, false}}));
  settle();
  run_seeding_step(doc, state, me);
  EXPECT_EQ(writes(), 0u);

  // Agent is set directly to show the upsert leaves it as stored: name and status change but agent
  // reads back true. A call that would change nothing returns false.
  put(*get_map(doc, *get_map(doc, ROOT, "users"), "u_me1"), "agent", true);
  EXPECT_TRUE(doc_upsert_local_user(doc, "u_me1", "Ada L", "AL", 5, PresenceStatus::Dnd));
  EXPECT_EQ(doc_read_people(doc)[0],
            (Person{"u_me1", "Ada L", "AL", 5, PresenceStatus::Dnd, true}));
  EXPECT_FALSE(doc_upsert_local_user(doc, "u_me1", "Ada L", "AL", 5, PresenceStatus::Dnd));
  // A colour stored as another kind of value is rewritten even when it reads as the same number.
  put(*get_map(doc, *get_map(doc, ROOT, "users"), "u_me1"), "color_idx", std::string("5"));
  EXPECT_TRUE(doc_upsert_local_user(doc, "u_me1", "Ada L", "AL", 5, PresenceStatus::Dnd));
}

TEST_F(DocSeedTest, ScreenshotTurnsSeedDemoOrStarter) {
  // A default SeedingState loads the demo set of three workspaces. With starter_seed, the step
  // writes only the default local person, id u_me named "You".
  SeedingState demo_state;
  run_seeding_step(doc, demo_state, default_local_person());
  EXPECT_EQ(doc_read_workspaces(doc).size(), 3u);

  Document starter;
  SeedingState starter_state{.starter_seed = true};
  run_seeding_step(starter, starter_state, default_local_person());
  const auto people = doc_read_people(starter);
  ASSERT_EQ(people.size(), 1u);
  EXPECT_EQ(people[0].id, "u_me");
  EXPECT_EQ(people[0].name, "You");
  EXPECT_EQ(people[0].initials.size(), 2u);
  EXPECT_EQ(default_local_person().color_index, 0u);
}

class DocMigrationTest : public DocTest {
 protected:
  // Appends a message map to the channel's list under root "messages", creating both if absent,
  // and gives it an image attachment named "n". Blob and path are written only when given, so a
  // case can leave either key out or give it a non-string value.
  ObjId attachment(std::string_view channel, std::optional<ScalarValue> blob,
                   std::optional<ScalarValue> path) {
    const ObjId list = ensure_list(doc, ensure_map(doc, ROOT, "messages"), channel);
    const ObjId m = append_map(list);
    const ObjId a = map_at(m, "attachment");
    put(a, "kind", std::string("image"));
    put(a, "name", std::string("n"));
    if (blob) put(a, "blob", *blob);
    if (path) put(a, "path", *path);
    return a;
  }
};

TEST_F(DocMigrationTest, MovesDemoReferencesOnly) {
  const std::string demo_ref = "vesk-demo://call-grid";
  struct Case {
    const char* what;
    std::optional<ScalarValue> blob;
    std::optional<ScalarValue> path;
    bool moved;
  };
  // A path is moved when the blob is absent or empty and the path is a string with the demo prefix
  // of at most 256 bytes. The 12-byte prefix plus 244 characters makes 256 and moves; plus 245
  // makes 257 and stays.
  const Case cases[] = {
      {"no blob", std::nullopt, demo_ref, true},
      {"empty blob", std::string(""), demo_ref, true},
      {"blob set", std::string("b"), demo_ref, false},
      {"not demo", std::nullopt, std::string("/tmp/a.png"), false},
      {"path not a string", std::nullopt, std::int64_t{1}, false},
      {"path 256 bytes", std::nullopt, "vesk-demo://" + std::string(244, 'x'), true},
      {"path 257 bytes", std::nullopt, "vesk-demo://" + std::string(245, 'x'), false},
  };
  std::vector<ObjId> maps;
  for (const Case& c : cases) maps.push_back(attachment("c", c.blob, c.path));
  migrate_demo_attachment_paths(doc);
  // A moved entry loses its path key and gets the path's value as its blob, with kind and other
  // keys untouched. Entries not moved keep their path.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const bool has_path = doc.get(maps[i], "path").has_value();
    EXPECT_EQ(!has_path, cases[i].moved) << cases[i].what;
    if (cases[i].moved) {
      EXPECT_EQ(get_scalar(doc, maps[i], "blob"), cases[i].path) << cases[i].what;
      EXPECT_EQ(get_string(doc, maps[i], "kind"), "image") << "other keys stay";
    }
  }
  const auto messages = doc_read_messages(doc, "c");
  // The reader shows the moved reference as the image's blob, and the absent width and height read
  // as 0.
  EXPECT_EQ(messages[0].attachment, (Attachment{Attachment::Image{"n", demo_ref, 0, 0}}));
}

// Worked: 40 candidates leave 8 after the first run, so one run moves 32, and the second run moves
// the rest.
TEST_F(DocMigrationTest, AtMost32PerRun) {
  for (int i = 0; i < 40; ++i)
    attachment("c", std::nullopt, std::string("vesk-demo://shared-shot"));
  // Counts the attachments in channel c that still have a path key. It expects every list entry to
  // be a message map holding an attachment map.
  auto remaining = [&] {
    std::size_t n = 0;
    const ObjId list = *get_list(doc, *get_map(doc, ROOT, "messages"), "c");
    for (std::size_t i = 0; i < doc.length(list); ++i) {
      n += doc.get(*get_map(doc, *get_map_at(doc, list, i), "attachment"), "path").has_value();
    }
    return n;
  };
  migrate_demo_attachment_paths(doc);
  EXPECT_EQ(remaining(), 8u);
  migrate_demo_attachment_paths(doc);
  EXPECT_EQ(remaining(), 0u);
}

}  // namespace
}  // namespace chat::testing
