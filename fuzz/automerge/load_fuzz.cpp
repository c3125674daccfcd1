// Document::load on arbitrary bytes: never crash, hang or over-allocate; whatever loads must
// survive a save and reload with the same content.
#include <cstdint>
#include <cstdlib>

#include "automerge/document.hpp"
#include "automerge/dump.hpp"
#include "fix_checksums.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fix_checksums(data, size);
  auto doc = automerge::Document::load(input);
  if (!doc) return 0;
  auto json = automerge::describe_json(*doc);
  auto bytes = doc->save();
  auto again = automerge::Document::load(bytes);
  if (!again) abort();
  auto json2 = automerge::describe_json(*again);
  if (json.has_value() != json2.has_value() || (json && *json != *json2)) abort();
  return 0;
}
