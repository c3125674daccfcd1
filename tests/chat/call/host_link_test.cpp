// Host messages and call hand-over: envelopes, inbound kinds and states, validity, export/adopt.
#include <gtest/gtest.h>

#include "app/call/host_link.hpp"
#include "call_fixture.hpp"
#include "vesk_ui/host/ports.hpp"

namespace chat {
namespace {

using testing::CallFixture;
namespace hm = vesk_ui::host_messages;
namespace rc = vesk_ui::realtime_continuity;

// Wraps a session event with a numeric state and an optional session id. The tests show these
// effects: state 4 re-arms the call record at once, state 0 with a non-empty id starts a host
// session, and state 0 without an id or with an empty id is ignored. State 1 lets a waiting offer
// and a matching continuation be adopted on the next turn.
hm::HostMessage session(std::int32_t state, std::optional<std::string> id = std::nullopt) {
  return hm::HostMessage{hm::SessionEvent{state, std::move(id)}};
}
// Lets offers, queries, leaves, withdraws and ends travel through receive_host_message the same
// way as session events.
hm::HostMessage continuation(hm::ContinuationMessage m) {
  return hm::HostMessage{std::move(m)};
}

// The media flags are ordered microphone, camera, screen share, share audio. The controls are
// ordered microphone muted, camera muted, share paused, share audio muted. With the defaults the
// record is valid: the microphone is on and shared sound is off, which Validity requires.
ChatCallContinuation huddle(bool camera = true, bool share = false) {
  return ChatCallContinuation{"ws_acme", "c_huddle", {true, camera, share, false},
                              {false, false, false, true}};
}

// Copies a continuation into an offer field by field under kHostAppKey, so the key check passes.
// An offer built from the same record matches it, and a row that changes one field differs only
// there.
hm::continuation::Offer offer_of(const ChatCallContinuation& c, std::string session = "s1") {
  return hm::continuation::Offer{std::move(session),
                                 std::string(kHostAppKey),
                                 c.channel_id,
                                 c.workspace_id,
                                 {c.media.microphone, c.media.camera, c.media.screen_share,
                                  c.media.share_audio},
                                 {c.controls.microphone_muted, c.controls.camera_muted,
                                  c.controls.screen_share_paused, c.controls.share_audio_muted}};
}

// Format 1 is the only format adopt accepts here; AdoptRefusesWhatItCannotUse refuses the same
// bytes tagged as format 2.
rc::ContinuityPayload payload_of(const ChatCallContinuation& c) {
  std::string json = call_continuation_to_json(c);
  return rc::ContinuityPayload{{json.begin(), json.end()}, 1};
}

// A fresh app's first envelope carries sequence 1, and each later one adds one. The counter stops
// at the top instead of wrapping back to zero.
TEST(HostLink, EnvelopesCountFromOneAndSaturate) {
  ChatApp app = initial_app_state();
  auto first = host_message_envelope(app, hm::Adopted{"s"});
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(first.app_id, kAppId);
  EXPECT_EQ(host_message_envelope(app, hm::Adopted{"s"}).sequence, 2u);
  // Trace: the counter is at max-1, so the next envelope gets max. The one after that would
  // overflow, so it also stays at max.
  app.host_link.envelope_counter = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_EQ(host_message_envelope(app, hm::Adopted{"s"}).sequence,
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(host_message_envelope(app, hm::Adopted{"s"}).sequence,
            std::numeric_limits<std::uint64_t>::max());
}

// Ids may only use letters, digits and "-.:_", and must be 1 to 256 bytes long. The record must
// have a microphone and must not share sound.
TEST(HostLink, Validity) {
  struct Case {
    const char* name;
    ChatCallContinuation c;
    bool valid;
  };
  // Each row starts from the valid huddle and changes one field, so any failure comes from that
  // field alone.
  auto with = [](auto change) {
    ChatCallContinuation c = huddle();
    change(c);
    return c;
  };
  // The 256- and 257-byte rows pin the length bound exactly. The slash and space rows show that
  // one byte outside the allowed set is enough to fail.
  const Case cases[] = {
      {"plain", huddle(), true},
      {"every allowed byte", with([](auto& c) { c.channel_id = "aZ09-.:_"; }), true},
      {"256-byte id", with([](auto& c) { c.workspace_id = std::string(256, 'w'); }), true},
      {"257-byte id", with([](auto& c) { c.workspace_id = std::string(257, 'w'); }), false},
      {"empty channel", with([](auto& c) { c.channel_id.clear(); }), false},
      {"slash", with([](auto& c) { c.channel_id = "c/x"; }), false},
      {"space", with([](auto& c) { c.workspace_id = "ws acme"; }), false},
      {"no microphone", with([](auto& c) { c.media.microphone = false; }), false},
      {"shared sound", with([](auto& c) { c.media.share_audio = true; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_call_continuation(c.c), c.valid);
  }
}

// Joining queues one call record. Taking it empties the queue, and only re-arming queues another.
// While a host session is set, no record is queued.
TEST(HostLink, CallRecordIsSentOncePerArmingAndNotDuringAHostSession) {
  CallFixture f;
  EXPECT_TRUE(f.app.take_host_messages().empty());  // no call
  f.app.call_flags.muted = true;
  f.app.call_flags.audio_only = true;
  // Muted and audio-only before joining, so the record shows the microphone offered, the camera
  // not offered, and both muted.
  join_voice_channel(f.app, f.state, "c_huddle");
  f.sync();
  auto out = f.app.take_host_messages();
  ASSERT_EQ(out.size(), 1u);
  auto* record = std::get_if<hm::CallRecord>(&out[0].payload);
  ASSERT_TRUE(record);
  // The controls follow the flags: muted sets microphone muted, and audio only sets camera muted.
  EXPECT_EQ(*record, (hm::CallRecord{"vesk.chat", "c_huddle", "ws_acme",
                                     {true, false, false, false}, {true, true, false, true}}));
  // take_host_messages drains the queue. The next turn does not queue the record again on its own.
  EXPECT_TRUE(f.app.take_host_messages().empty());  // taken once
  // State 4 queues a new record straight away, with no turn in between.
  f.app.receive_host_message(session(4));           // re-armed
  EXPECT_EQ(f.app.take_host_messages().size(), 1u);
  // An absent id and an empty id both name no session, so neither starts a host session or queues
  // anything.
  for (auto nameless : {std::optional<std::string>(), std::optional<std::string>("")}) {
    f.app.receive_host_message(session(0, nameless));  // names no session: ignored
    EXPECT_FALSE(f.app.host_link.host_session);
    EXPECT_TRUE(f.app.take_host_messages().empty());
  }
  f.app.receive_host_message(session(-1));
  // Once a host session is named, re-arming states no longer queue a record.
  f.app.receive_host_message(session(0, "s9"));  // a host session: no record
  EXPECT_EQ(f.app.host_link.host_session, "s9");
  EXPECT_TRUE(f.app.take_host_messages().empty());
  // States 2 and 3 and an unrelated message kind set neither status_sent nor adopt_requested.
  f.app.receive_host_message(session(2));
  f.app.receive_host_message(session(3));
  f.app.receive_host_message(hm::HostMessage{hm::OtherMessage{7}});
  EXPECT_FALSE(f.app.host_link.status_sent);
  EXPECT_FALSE(f.app.host_link.adopt_requested);
}

// Export works only for a call whose channel is a voice channel in the document and whose ids pass
// the validity rules.
TEST(HostLink, ExportNeedsAValidCallInAKnownVoiceChannel) {
  CallFixture f;
  // Not in a call: nothing to export.
  EXPECT_FALSE(f.app.export_call_continuation());
  f.app.call_flags.muted = true;
  f.app.call_flags.audio_only = true;
  join_voice_channel(f.app, f.state, "c_huddle");
  f.sync();
  auto exported = f.app.export_call_continuation();
  ASSERT_TRUE(exported);
  // The exported format tag matches what adopt accepts.
  EXPECT_EQ(exported->format, 1);
  auto back = call_continuation_from_json(std::span<const std::uint8_t>(exported->bytes));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (ChatCallContinuation{"ws_acme", "c_huddle", {true, false, false, false},
                                         {true, true, false, true}}));
  // A channel id with a byte outside the allowed set: no record, no export.
  doc_write_channel(f.doc(), "c/odd", "ws_acme", "", "Odd", "", ChannelKind::Voice, 9);
  // Re-arms the record so that one for the odd channel would show up. None does, because the slash
  // fails the id check and also blocks export.
  f.app.receive_host_message(session(4));
  join_voice_channel(f.app, f.state, "c/odd");
  f.sync();
  EXPECT_FALSE(f.app.export_call_continuation());
  EXPECT_TRUE(f.app.take_host_messages().empty());
}

// Offers are checked when they are received. pending_offer keeps only one that passes every check.
TEST(HostLink, OffersAreCheckedBeforeTheyCount) {
  struct Case {
    const char* name;
    hm::continuation::Offer offer;
    bool kept;
  };
  auto with = [](auto change) {
    auto o = offer_of(huddle());
    change(o);
    return o;
  };
  // The key must match exactly; a single letter in a different case refuses the offer. The
  // workspace must be present, the ids must follow the Validity rules, and shared sound is
  // refused.
  const Case cases[] = {
      {"valid", offer_of(huddle()), true},
      {"key one byte off", with([](auto& o) { o.app_key = "vesk.chaT"; }), false},
      {"no workspace", with([](auto& o) { o.workspace_id.reset(); }), false},
      {"bad channel id", with([](auto& o) { o.channel_id = "c huddle"; }), false},
      {"shared sound", with([](auto& o) { o.media.share_audio = true; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app per row, so an offer kept by an earlier row cannot make a later row pass.
    ChatApp app = initial_app_state();
    app.receive_host_message(continuation(c.offer));
    EXPECT_EQ(app.host_link.pending_offer.has_value(), c.kept);
  }
}

// Without a host session, Leave and End do nothing and Withdraw keeps the offer. Queries are
// answered only after an adoption that matches them.
TEST(HostLink, QueryLeaveWithdrawEnd) {
  CallFixture f;
  ChatApp& app = f.app;
  // Nothing happens without a host session.
  app.receive_host_message(continuation(hm::continuation::Leave{"s1"}));
  // With no host session, Leave and End are ignored, so no leave is pending.
  app.receive_host_message(continuation(hm::continuation::End{"s1"}));
  EXPECT_FALSE(app.host_link.pending_host_leave);
  app.receive_host_message(continuation(offer_of(huddle())));
  app.receive_host_message(continuation(hm::continuation::Withdraw{"s1"}));
  // Withdraw before any host session leaves the pending offer in place.
  EXPECT_TRUE(app.host_link.pending_offer);
  // A query is answered only for the offered session, a non-empty list and an adopted match.
  app.receive_host_message(continuation(hm::continuation::Query{"s1", {"a"}}));
  // The offer is held but nothing has been adopted, so the query gets no reply.
  EXPECT_TRUE(app.take_host_messages().empty());
  // Adopting the record the offer was built from lets the next valid query be answered.
  ASSERT_TRUE(app.adopt_call_continuation(payload_of(huddle()), f.state));
  // An empty list and a different session id both get no reply.
  app.receive_host_message(continuation(hm::continuation::Query{"s1", {}}));
  app.receive_host_message(continuation(hm::continuation::Query{"s2", {"a"}}));
  EXPECT_TRUE(app.take_host_messages().empty());
  app.receive_host_message(continuation(hm::continuation::Query{"s1", {"a", "b"}}));
  auto out = app.take_host_messages();
  ASSERT_EQ(out.size(), 1u);
  // The reply echoes the session id and the full list that was asked.
  EXPECT_EQ(out[0].payload, (hm::AppPayload{hm::Reply{"s1", {"a", "b"}}}));
  // One reply per query; nothing is left queued.
  EXPECT_TRUE(app.take_host_messages().empty());
  // With a host session: leave for another session is ignored, for ours it is kept.
  app.receive_host_message(session(0, "s1"));
  // A leave for another session is ignored even while ours runs.
  app.receive_host_message(continuation(hm::continuation::Leave{"s2"}));
  EXPECT_FALSE(app.host_link.pending_host_leave);
  app.receive_host_message(continuation(hm::continuation::Leave{"s1"}));
  EXPECT_EQ(app.host_link.pending_host_leave, "s1");
  app.receive_host_message(continuation(hm::continuation::Withdraw{"s1"}));
  // With a host session running, Withdraw drops the pending offer.
  EXPECT_FALSE(app.host_link.pending_offer);
  app.receive_host_message(continuation(hm::continuation::End{"s2"}));
  // An End for another session keeps ours; only an End for "s1" clears it.
  EXPECT_TRUE(app.host_link.host_session);
  app.receive_host_message(continuation(hm::continuation::End{"s1"}));
  EXPECT_FALSE(app.host_link.host_session);
}

// Each refused payload must leave adopted unset. Since every row fails, one fixture serves them
// all.
TEST(HostLink, AdoptRefusesWhatItCannotUse) {
  CallFixture f;
  struct Case {
    const char* name;
    rc::ContinuityPayload payload;
  };
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  // Per its case name, the fixture's document has c_general as a channel that is not a voice
  // channel.
  ChatCallContinuation text_channel = huddle();
  text_channel.channel_id = "c_general";
  ChatCallContinuation wrong_ws = huddle();
  wrong_ws.workspace_id = "ws_vesk";
  // The rows cover a wrong format, bad JSON, an unknown key, a record with no microphone, a
  // non-voice channel, a workspace that differs, and a channel missing from the document.
  const Case cases[] = {
      {"format 2", rc::ContinuityPayload{payload_of(huddle()).bytes, 2}},
      {"not JSON", rc::ContinuityPayload{bytes("{"), 1}},
      {"unknown key", rc::ContinuityPayload{bytes(R"({"workspace_id":"ws_acme","x":1})"), 1}},
      {"invalid record", payload_of(ChatCallContinuation{"ws_acme", "c_huddle", {}, {}})},
      {"not a voice channel", payload_of(text_channel)},
      {"another workspace", payload_of(wrong_ws)},
      {"no such channel", payload_of(ChatCallContinuation{"ws_acme", "c_none", {true}, {}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(f.app.adopt_call_continuation(c.payload, f.state));
    EXPECT_FALSE(f.app.host_link.adopted);
  }
}

// The hand-over round trip: export from a running call, adopt in a fresh app.
TEST(HostLink, HandOverRoundTrip) {
  // The source side exports from a muted, audio-only call.
  CallFixture from;
  from.app.call_flags.muted = true;
  from.app.call_flags.audio_only = true;
  join_voice_channel(from.app, from.state, "c_huddle");
  from.sync();
  auto exported = from.app.export_call_continuation();
  ASSERT_TRUE(exported);
  auto c = call_continuation_from_json(std::span<const std::uint8_t>(exported->bytes));
  ASSERT_TRUE(c);

  CallFixture to;
  to.begin();
  // The offer is built from the decoded export under "hand-1", so the offer and the continuation
  // match field for field.
  to.app.receive_host_message(continuation(offer_of(*c, "hand-1")));
  ASSERT_TRUE(to.app.adopt_call_continuation(*exported, to.state));
  to.sync();
  // Adoption only stores the continuation. The call starts only after state 1 and a turn.
  EXPECT_FALSE(to.app.call_flags.in_call);  // nothing until the host asks
  to.app.receive_host_message(session(1));
  to.sync();
  EXPECT_TRUE(to.app.call_flags.in_call);
  EXPECT_EQ(to.app.call_channel, "c_huddle");
  // The flags come back from the exported controls: still muted, still audio only, not sharing.
  EXPECT_TRUE(to.app.call_flags.muted);
  EXPECT_TRUE(to.app.call_flags.audio_only);
  EXPECT_FALSE(to.app.call_flags.sharing);
  EXPECT_EQ(to.app.host_link.host_session, "hand-1");
  // No command is dispatched, because the call is continued rather than started.
  EXPECT_TRUE(to.dispatched().empty());  // the call continues; it does not start
  auto out = to.app.take_host_messages();
  ASSERT_EQ(out.size(), 1u);
  // Adopted is reported once, with the session id from the offer.
  EXPECT_EQ(out[0].payload, (hm::AppPayload{hm::Adopted{"hand-1"}}));
  EXPECT_TRUE(to.app.take_host_messages().empty());
}

// State 1 with no offer does nothing. With an offer whose camera flag differs from the
// continuation, nothing is adopted either.
TEST(HostLink, AdoptionWaitsForMatchingOfferAndContinuation) {
  CallFixture f;
  f.app.receive_host_message(session(1));
  f.sync();  // no offer
  EXPECT_FALSE(f.app.call_flags.in_call);
  EXPECT_FALSE(f.app.host_link.adopt_requested);
  f.app.receive_host_message(continuation(offer_of(huddle(false))));
  // Adopt accepts the payload even though it differs from the offer. The mismatch only stops the
  // call once state 1 arrives.
  ASSERT_TRUE(f.app.adopt_call_continuation(payload_of(huddle(true)), f.state));
  f.app.receive_host_message(session(1));
  f.sync();  // offer and continuation differ
  EXPECT_FALSE(f.app.call_flags.in_call);
}

// The continuation shares the screen, so the screen source is asked. With no answer, adoption
// fails, the host session is cleared, and AdoptionFailed is reported.
TEST(HostLink, RefusedScreenShareFailsTheAdoption) {
  CallFixture f;
  auto c = huddle(true, true);
  f.app.receive_host_message(continuation(offer_of(c, "hand-2")));
  ASSERT_TRUE(f.app.adopt_call_continuation(payload_of(c), f.state));
  f.app.receive_host_message(session(1));
  f.sync();  // the screen source refuses (no answer)
  EXPECT_EQ(f.screen->requests, 1);
  EXPECT_FALSE(f.app.call_flags.in_call);
  EXPECT_FALSE(f.app.host_link.host_session);
  auto out = f.app.take_host_messages();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, (hm::AppPayload{hm::AdoptionFailed{"hand-2"}}));
  // Granted this time (the capture cannot start here, but the share counts as started).
  f.screen->answer = ScreenStream{7, 1280, 960};
  f.app.receive_host_message(session(1));
  f.sync();
  EXPECT_TRUE(f.app.call_flags.in_call);
  EXPECT_TRUE(f.app.call_flags.sharing);
}

// A host leave for our own session ends the call on the next turn, dispatched as "Leave call".
TEST(HostLink, HostLeaveEndsTheCall) {
  CallFixture f;
  join_voice_channel(f.app, f.state, "c_huddle");
  // The host session must be set first; otherwise Leave is ignored, as in QueryLeaveWithdrawEnd.
  f.app.receive_host_message(session(0, "s1"));
  f.app.receive_host_message(continuation(hm::continuation::Leave{"s1"}));
  f.begin();
  f.sync();
  EXPECT_FALSE(f.app.call_flags.in_call);
  EXPECT_EQ(f.dispatched(), std::vector<std::string>{"Leave call"});
}

// The stand-in host drives both ports: posted messages and hand-overs reach the app before its
// turn, and what the app queued is collected after it.
TEST(HostPorts, TheHostDeliversAndCollects) {
  // Three posted items wait in the ports until deliver hands them to the app in posting order.
  CallFixture f;
  vesk_ui::host::HostPorts ports;
  ports.post_message(continuation(offer_of(huddle(), "h")));
  ports.post_continuation(payload_of(huddle()));
  ports.post_message(session(1));
  EXPECT_EQ(ports.pending(), 3u);
  ports.deliver(f.app, f.state);
  EXPECT_EQ(ports.pending(), 0u);
  // Each posted continuation gets one answer: whether adopt accepted it.
  EXPECT_EQ(ports.take_adoption_answers(), std::vector<bool>{true});
  f.sync();
  // Collect runs after the turn, so it picks up the Adopted queued during sync.
  ports.collect(f.app);
  auto got = ports.take_received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, (hm::AppPayload{hm::Adopted{"h"}}));
  EXPECT_TRUE(f.app.call_flags.in_call);
  // A widget without ports drops what is posted.
  vesk_ui::widget::Widget plain;
  ports.post_continuation(payload_of(huddle()));
  ports.deliver(plain, f.state);
  ports.collect(plain);
  EXPECT_EQ(ports.take_adoption_answers(), std::vector<bool>{false});
}

}  // namespace
}  // namespace chat
