#include "doc/changes.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace chat {

namespace {

// Nothing in the schema nests deeper; a longer chain means the store is confused.
constexpr std::size_t kMaxDepth = 64;

// More changed objects than this (a whole history merged at once) are cheaper to re-read in full
// than to sort out one by one.
constexpr std::size_t kMaxTracked = 1 << 16;

using Prop = automerge::Prop;

struct Step {
  ObjId obj;  // the object reached by this step
  Prop prop;
};

// The steps from ROOT down to `obj`; none when the store does not know where it sits.
std::optional<std::vector<Step>> path_of(const Document& doc, const ObjId& obj) {
  std::vector<Step> steps;
  ObjId at = obj;
  while (!at.is_root()) {
    if (steps.size() >= kMaxDepth) return std::nullopt;
    auto parent = doc.parent_of(at);
    if (!parent) return std::nullopt;
    steps.push_back(Step{std::move(at), std::move(parent->second)});
    at = std::move(parent->first);
  }
  std::reverse(steps.begin(), steps.end());
  return steps;
}

const std::string* key_of(const Step& s) { return std::get_if<std::string>(&s.prop); }

void classify(const std::vector<Step>& path, DocChanges& out) {
  if (path.empty()) {
    out.root = true;
    return;
  }
  const std::string* section = key_of(path[0]);
  if (!section) return;  // ROOT is a map; an index under it means nothing to us
  out.sections.insert(*section);
  if (*section == "messages") {
    if (path.size() == 1) {
      out.messages_map = true;
      return;
    }
    const std::string* channel = key_of(path[1]);
    if (!channel) return;
    if (path.size() == 2) {
      out.lists.insert(*channel);
      return;
    }
    const auto* index = std::get_if<std::size_t>(&path[2].prop);
    if (!index) return;
    out.messages[*channel].push_back(TouchedMessage{path[2].obj, *index});
  } else if (*section == "drafts") {
    if (path.size() == 1) {
      out.drafts_map = true;
      return;
    }
    if (const std::string* key = key_of(path[1])) out.drafts.insert(*key);
  }
}

}  // namespace

std::size_t ObjIdHash::operator()(const ObjId& id) const noexcept {
  std::size_t h = std::hash<std::uint64_t>{}(id.counter);
  for (std::uint8_t b : id.actor.bytes()) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

DocMark doc_mark(const Document& doc) { return DocMark{doc.change_mark().seq}; }

DocChanges doc_take_changes(const Document& doc, DocMark& since) {
  DocChanges out;
  const DocMark now = doc_mark(doc);
  std::optional<std::vector<ObjId>> changed;
  if (since.seq) changed = doc.objects_changed_since(automerge::ChangeMark{*since.seq});
  since = now;
  if (!changed || changed->size() > kMaxTracked) {
    out.everything = true;
    return out;
  }
  for (const ObjId& obj : *changed) {
    auto path = path_of(doc, obj);
    if (!path) {
      out.everything = true;
      return out;
    }
    classify(*path, out);
  }
  // One message may be reported through several of its nested objects.
  for (auto& [channel, touched] : out.messages) {
    std::sort(touched.begin(), touched.end(), [](const TouchedMessage& a, const TouchedMessage& b) {
      if (a.index != b.index) return a.index < b.index;
      if (a.map.counter != b.map.counter) return a.map.counter < b.map.counter;
      return a.map.actor < b.map.actor;
    });
    touched.erase(std::unique(touched.begin(), touched.end(),
                              [](const TouchedMessage& a, const TouchedMessage& b) {
                                return a.map == b.map;
                              }),
                  touched.end());
  }
  return out;
}

}  // namespace chat
