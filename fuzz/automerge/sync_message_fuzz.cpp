// A received sync message, on top of a small document that has greeted the sender: never
// crash; a message refused leaves the sync state as it was; the document saves and loads with
// the same heads; a decoded message encodes to bytes that decode to the same message; the next
// message can be generated.
#include <cstdint>
#include <cstdlib>

#include "automerge/document.hpp"
#include "automerge/sync.hpp"
#include "fix_checksums.hpp"

namespace am = automerge;

namespace {
am::Document make_base() {
  am::Document d(am::ActorId(am::Bytes(16, 1)));
  auto t = *d.put_object(am::ROOT, "text", am::ObjType::Text);
  (void)d.splice_text(t, 0, 0, "ab");
  (void)d.put(am::ROOT, "n", am::Counter{1});
  d.commit();
  return d;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  am::SyncLimits limits;
  limits.max_message_bytes = 1 << 20;
  limits.max_changes = 256;
  limits.max_hashes = 256;
  // As a program receiving from a peer would: what a message decodes to is bounded together,
  // so compressed chunks that inflate far past their size are refused, not inflated.
  limits.load.max_memory = std::size_t{16} << 20;
  limits.max_held_changes = 64;
  auto m = am::decode_sync_message({data, size}, limits);
  if (!m) return 0;
  if (am::decode_sync_message(am::encode_sync_message(*m), limits) != m) abort();
  // Let mutations reach the chunk parsers rather than stop at the checksums.
  for (auto& c : m->changes) c = fix_checksums(c.data(), c.size());

  static const am::Bytes saved = make_base().save();
  am::Document d = std::move(*am::Document::load(saved));
  am::SyncState s;
  (void)am::generate_sync_message(d, s, limits);
  const auto state = am::encode_sync_state(s);
  // A refused message leaves the state alone. The document keeps any well-formed changes
  // that came before one that does not fit it, and stays sound either way.
  if (!am::receive_sync_message(d, s, *m, limits) &&
      (am::encode_sync_state(s) != state || !s.in_flight || s.their_heads))
    abort();
  auto again = am::Document::load(d.save());
  if (!again || again->get_heads() != d.get_heads()) abort();
  (void)am::generate_sync_message(d, s, limits);
  return 0;
}
