// Document::apply_changes on arbitrary chunks, on top of a small document: never crash; the
// result must survive a save and reload with the same content and heads.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "automerge/document.hpp"
#include "automerge/dump.hpp"
#include "fix_checksums.hpp"

namespace am = automerge;

namespace {
// A base both the corpus changes and random input can build on: the actor 01..01 made it.
am::Document make_base() {
  am::Document d(am::ActorId(am::Bytes(16, 1)));
  auto l = *d.put_object(am::ROOT, "list", am::ObjType::List);
  d.insert(l, 0, std::int64_t{1});
  auto t = *d.put_object(am::ROOT, "text", am::ObjType::Text);
  d.splice_text(t, 0, 0, "ab");
  d.put(am::ROOT, "n", am::Counter{1});
  d.commit();
  return d;
}

am::Document base() {
  static const am::Bytes saved = make_base().save();
  return std::move(*am::Document::load(saved));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Chunks are separated by the byte sequence "|||" so several can be applied at once.
  std::vector<am::Bytes> chunks(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (i + 2 < size && data[i] == '|' && data[i + 1] == '|' && data[i + 2] == '|') {
      chunks.emplace_back();
      i += 2;
      continue;
    }
    chunks.back().push_back(data[i]);
  }
  for (auto& c : chunks) c = fix_checksums(c.data(), c.size());
  am::Document d = base();
  auto r = d.apply_changes(chunks);
  (void)d.get_missing_deps();
  auto json = am::describe_json(d);
  auto heads = d.get_heads();
  auto again = am::Document::load(d.save());
  if (!again) abort();
  if (again->get_heads() != heads) abort();
  auto json2 = am::describe_json(*again);
  if (json.has_value() != json2.has_value() || (json && *json != *json2)) abort();
  // Further local edits still work on whatever was applied.
  d.put(am::ROOT, "after", true);
  d.commit();
  return 0;
}
