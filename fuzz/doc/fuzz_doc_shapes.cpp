// Builds a workspace document of arbitrary shape from the input (objects and scalars of any kind
// under the schema's keys, as other writers or older clients might leave them), interleaved with
// chat actions, then runs every reader, the seeding step and the migration over it. Readers must
// never fail and writers must never stop the program on such documents.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "doc/apply.hpp"
#include "doc/readers.hpp"
#include "doc/seed.hpp"
#include "doc/writers.hpp"

namespace {

using automerge::ObjType;
using automerge::ScalarValue;
using chat::ChatAction;

// Every key a put, new object or deletion uses comes from this table through Reader::pick, one
// input byte per choice; with 73 entries, byte 80 picks index 7, "read". Besides field names it
// holds ids such as c_1, u_1 and ws_1, so entries can also land inside id-keyed maps.
const char* const kKeys[] = {
    "seeded",     "workspaces", "categories", "channels",   "users",     "messages",   "drafts",
    "read",       "voice",      "name",       "glyph",      "color_idx", "order",      "workspace",
    "category",   "topic",      "kind",       "archived",   "initials",  "status",     "agent",
    "id",         "author",     "ts",         "parent",     "edited",    "text",       "reactions",
    "mentions",   "reference",  "history",    "attachment", "work",      "pinned",     "emoji",
    "user",       "start",      "len",        "blob",       "path",      "w",          "h",
    "size",       "ticket",     "talking",    "muted",      "deafened",  "audio_only", "sharing",
    "transition", "reasoning",  "trace",      "present",    "sequence",  "resource",   "label",
    "outcome",    "why",        "state",      "since",      "app",       "did",        "about",
    "c_1",        "c_2",        "m_1",        "m_2",        "u_1",       "u_2",        "ws_1",
    "cat_1",      "00000001",   "s_1"};

// Text for puts, text objects, list items and action fields: the empty string, ids shared with
// kKeys, enum-like words, JSON fragments and a multibyte UTF-8 sample, so one value can end up
// where a different kind was written before.
const char* const kStrings[] = {
    "",
    "c_1",
    "c_2",
    "m_1",
    "m_2",
    "u_1",
    "ws_1",
    "cat_1",
    "voice",
    "text",
    "image",
    "video",
    "file",
    "idle",
    "dnd",
    "offline",
    "taken",
    "doing",
    "refused",
    "asked",
    "no_change",
    "model",
    "floor",
    "null",
    "vesk-demo://call-grid",
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    R"({"state":{"state":"done","did":"x"},"since":5})",
    R"({"outcome":"refused","why":"w"})",
    R"({"route":"model","why":""})",
    R"({"kind":"k","id":"i","label":"l","span":null})",
    R"({"state":{"state":"taken"},"since":1,"trace":[{"id":"s_1","resource":"r","label":"l","outcome":{"outcome":"asked"}}]})",
    "h\xc3\xa9llo \xf0\x9f\x91\x8d"};

// Consumes the input strictly front to back and never fails once it runs out: byte() then yields 0
// and pick() the first table entry, so a choice made at the very end still gets a value.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Big-endian from the next eight bytes; with only 0x01 0x02 0x03 left the missing five read as
  // zero, giving 0x0102030000000000.
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  // byte() % N maps any byte onto the table, so no index can fall outside it.
  template <class T, std::size_t N>
  const T& pick(const T (&table)[N]) {
    return table[byte() % N];
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Turns input bytes into one of twelve chat actions; channel, message and user come from kStrings,
// so they may be empty or name things the document does not hold.
ChatAction make_action(Reader& in) {
  const std::string c = in.pick(kStrings), m = in.pick(kStrings), u = in.pick(kStrings);
  const bool flag = in.byte() & 1;
  // The selector is read after c, m, u and flag, so the same leading bytes fill those whatever
  // action follows; remainder 11 falls to SetCallTicket.
  switch (in.byte() % 12) {
    case 0:
      return ChatAction{ChatAction::SendMessage{
          c,
          m,
          u,
          1,
          in.pick(kStrings),
          flag ? std::optional<std::string>(in.pick(kStrings)) : std::nullopt,
          {},
          {chat::Mention{u, 0, 1, flag}},
          {}}};
    case 1:
      return ChatAction{ChatAction::EditMessage{c, m, in.pick(kStrings), 2}};
    case 2:
      return ChatAction{ChatAction::DeleteMessage{c, m}};
    case 3:
      return ChatAction{ChatAction::AddReaction{c, m, in.pick(kStrings), u}};
    case 4:
      return ChatAction{ChatAction::RemoveReaction{c, m, in.pick(kStrings), u}};
    case 5:
      return ChatAction{
          ChatAction::CreateChannel{in.pick(kStrings), in.pick(kStrings), c, "n",
                                    flag ? chat::ChannelKind::Voice : chat::ChannelKind::Text}};
    case 6:
      return ChatAction{ChatAction::DeleteCategory{in.pick(kStrings)}};
    case 7:
      return ChatAction{ChatAction::ReorderChannel{c, flag}};
    case 8:
      return ChatAction{ChatAction::DeleteChannel{c}};
    // Braced initialisers evaluate left to right, so the step's pick and byte consume input in the
    // order written.
    case 9: {
      chat::AgentWork work{
          chat::AgentWorkState{chat::AgentWorkState::Taken{}},
          3,
          std::nullopt,
          {chat::AgentStep{in.pick(kStrings), in.byte(), "r", "l",
                           chat::AgentStepOutcome{chat::AgentStepOutcome::Applied{}}}}};
      return ChatAction{ChatAction::SetAgentWork{c, m, work, std::string(in.pick(kStrings))}};
    }
    case 10:
      return ChatAction{ChatAction::JoinCall{c, u}};
    default:
      return ChatAction{ChatAction::SetCallTicket{c, u, in.pick(kStrings)}};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each loop pass reads at least three bytes, so this cap keeps a run to about 1366 operations.
  if (size > 4096) return 0;
  Reader in(data, size);
  automerge::Document doc(automerge::ActorId(automerge::Bytes(16, 1)));
  // ROOT is the first entry and nothing is ever removed, so maps is never empty and the map choice
  // below never takes a modulo by zero.
  std::vector<automerge::ObjId> maps{automerge::ROOT};
  // Starts empty; operations 7 and 8 do nothing until a list exists, which keeps their modulo from
  // dividing by zero.
  std::vector<automerge::ObjId> lists;

  while (!in.done()) {
    const std::uint8_t op = in.byte();
    // Op, target map and key are read on every pass, even by cases that ignore map or key, so the
    // byte layout stays the same for all operations.
    const automerge::ObjId& map = maps[in.byte() % maps.size()];
    const char* key = in.pick(kKeys);
    // Remainders 0 to 9 are raw document edits and 10 is a chat action.
    switch (op % 11) {
      case 0:
        // A container joins the pools only if put_object returns its id.
        if (auto m = doc.put_object(map, key, ObjType::Map)) maps.push_back(*m);
        break;
      case 1:
        if (auto l = doc.put_object(map, key, ObjType::List)) lists.push_back(*l);
        break;
      case 2:
        if (auto t = doc.put_object(map, key, ObjType::Text))
          (void)doc.splice_text(*t, 0, 0, in.pick(kStrings));
        break;
      case 3:
        (void)doc.put(map, key, ScalarValue(std::string(in.pick(kStrings))));
        break;
      case 4:
        (void)doc.put(map, key, ScalarValue(static_cast<std::int64_t>(in.u64())));
        break;
      case 5:
        (void)doc.put(map, key, ScalarValue(static_cast<bool>(in.byte() & 1)));
        break;
      case 6: {
        // Copies eight input bytes straight into a double, so NaNs, infinities and subnormals
        // reach the document alongside ordinary numbers.
        double d = 0;
        const std::uint64_t bits = in.u64();
        std::memcpy(&d, &bits, sizeof d);
        (void)doc.put(map, key, ScalarValue(d));
        break;
      }
      case 7:
        if (!lists.empty()) {
          const automerge::ObjId& list = lists[in.byte() % lists.size()];
          // Inserting at doc.length(list) appends, so the index is in range whatever the list
          // already holds.
          if (auto m = doc.insert_object(list, doc.length(list), ObjType::Map)) maps.push_back(*m);
        }
        break;
      case 8:
        if (!lists.empty()) {
          const automerge::ObjId& list = lists[in.byte() % lists.size()];
          (void)doc.insert(list, doc.length(list), ScalarValue(std::string(in.pick(kStrings))));
        }
        break;
      case 9:
        (void)doc.delete_key(map, key);
        break;
      default:
        (void)chat::apply_chat_action(make_action(in), doc);
        break;
    }
  }

  // Readers run only after every edit; the channels read here also feed all_channel_messages.
  const auto channels = chat::doc_read_channels(doc);
  (void)chat::doc_read_workspaces(doc);
  (void)chat::doc_read_categories(doc);
  (void)chat::doc_read_people(doc);
  (void)chat::all_channel_messages(doc, channels);
  // These ids also appear in kKeys and kStrings, so the input can place data these per-channel
  // reads find.
  for (const char* c : {"c_1", "c_2"}) {
    (void)chat::doc_read_messages(doc, c);
    (void)chat::doc_read_call_participants(doc, c);
    (void)chat::doc_unread_count(doc, c, "u_1");
  }
  // Migration, then seeding as u_1, then a fresh read of c_1, so readers also meet the document as
  // these two writers leave it.
  chat::migrate_demo_attachment_paths(doc);
  chat::SeedingState state{.live = true};
  chat::run_seeding_step(doc, state, chat::LocalIdentity{"u_1", "N", "N", 3});
  (void)chat::doc_read_messages(doc, "c_1");
  return 0;
}
