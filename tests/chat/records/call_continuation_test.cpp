// The call continuation record: strict keys at every level, four fields everywhere.
#include "records/call_continuation.hpp"

#include <gtest/gtest.h>

#include "read_cases.hpp"

namespace chat {
namespace {

using test::ReadCase;
using test::run_read_cases;

// The media flags and control flags are opposite alternating patterns, so a field read into the
// wrong slot changes the result.
const ChatCallContinuation kCall{
    "w_1", "c_voice", {true, false, true, false}, {false, true, false, true}};

// Keys come in declaration order at every level, with no spaces.
const std::string kCallJson =
    R"({"workspace_id":"w_1","channel_id":"c_voice",)"
    R"("media":{"microphone":true,"camera":false,"screen_share":true,"share_audio":false},)"
    R"("controls":{"microphone_muted":false,"camera_muted":true,"screen_share_paused":false,"share_audio_muted":true}})";

// The reader takes bytes, so the string is viewed as a byte span; that lets one case pass a raw
// 0xff byte.
JsonResult<ChatCallContinuation> read_bytes(const std::string& s) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  return call_continuation_from_json(bytes);
}

TEST(CallContinuationJson, WritesInTableOrder) {
  // The two-argument writer appends to the string it is given and leaves the prefix in place.
  std::string out = "prefix:";
  call_continuation_to_json(kCall, out);
  EXPECT_EQ(out, "prefix:" + kCallJson);
  // The one-argument form returns the same text on its own.
  EXPECT_EQ(call_continuation_to_json(kCall), kCallJson);
}

// These are the same nested objects as in kCallJson, reused to reorder or trim the record.
TEST(CallContinuationJson, Reads) {
  const std::string media =
      R"({"microphone":true,"camera":false,"screen_share":true,"share_audio":false})";
  const std::string controls =
      R"({"microphone_muted":false,"camera_muted":true,"screen_share_paused":false,"share_audio_muted":true})";
  // Members may come in any order, and the array form needs exactly four elements at each level.
  // Unlike agent work states, any unknown key is an error, with each level listing its own keys.
  // It is reported even when other fields are also missing. Duplicate keys, wrong types, nested
  // objects given as strings and invalid UTF-8 in a string are each rejected with their own
  // message.
  run_read_cases<ChatCallContinuation>(
      {
          {"written form", kCallJson, kCall},
          {"other order",
           R"({"controls":)" + controls + R"(,"media":)" + media +
               R"(,"channel_id":"c_voice","workspace_id":"w_1"})",
           kCall},
          {"arrays", R"(["w_1","c_voice",[true,false,true,false],[false,true,false,true]])", kCall},
          {"fifth key", R"({"workspace_id":"w_1","extra":1})",
           "unknown field `extra`, expected one of `workspace_id`, `channel_id`, `media`, "
           "`controls`"},
          {"fifth key in media",
           R"({"workspace_id":"w_1","channel_id":"c","media":{"microphone":true,"volume":3}})",
           "unknown field `volume`, expected one of `microphone`, `camera`, `screen_share`, "
           "`share_audio`"},
          {"fifth key in controls", R"({"controls":{"Camera_muted":true}})",
           "unknown field `Camera_muted`, expected one of `microphone_muted`, `camera_muted`, "
           "`screen_share_paused`, `share_audio_muted`"},
          {"no share_audio_muted",
           R"({"workspace_id":"w_1","channel_id":"c_voice","media":)" + media +
               R"(,"controls":{"microphone_muted":false,"camera_muted":true,"screen_share_paused":false}})",
           "missing field `share_audio_muted`"},
          {"camera as number",
           R"({"workspace_id":"w_1","channel_id":"c","media":{"microphone":true,"camera":1}})",
           "invalid type: integer `1`, expected a boolean"},
          {"three media flags", R"(["w_1","c_voice",[true,false,true],[false,true,false,true]])",
           "invalid length 3, expected struct RealtimeMediaFacets with 4 elements"},
          {"three control flags", R"(["w_1","c_voice",[true,false,true,false],[false,true,false]])",
           "invalid length 3, expected struct RealtimeControlIntent with 4 elements"},
          {"five elements",
           R"(["w_1","c_voice",[true,false,true,false],[false,true,false,true],1])",
           "invalid length 5, expected struct ChatCallContinuation with 4 elements"},
          {"key twice", R"({"workspace_id":"w_1","workspace_id":"w_2"})",
           "duplicate field `workspace_id`"},
          {"media as string", R"({"workspace_id":"w","channel_id":"c","media":"all"})",
           "invalid type: string \"all\", expected struct RealtimeMediaFacets"},
          {"a list", "true", "invalid type: boolean `true`, expected struct ChatCallContinuation"},
          {"invalid UTF-8 in an id", "{\"workspace_id\":\"w\xff\"}", "invalid UTF-8 in string"},
      },
      read_bytes);
}

}  // namespace
}  // namespace chat
