// Replacing the content of a text object by changing only what differs.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "automerge/document.hpp"

namespace vesk_ui::doc {

// What a diffed splice changed, in code points of the old text.
struct SpliceResult {
  std::size_t position = 0;  // where the changed stretch starts
  std::size_t deleted = 0;   // code points removed there
  std::size_t inserted = 0;  // code points inserted there
  bool changed() const { return deleted != 0 || inserted != 0; }
};

// Makes the text object `text` hold `content`, keeping the longest common prefix and, after it,
// the longest common suffix of the old and new content, and splicing only the stretch between.
// Untouched characters keep their identity, so concurrent edits elsewhere in the text merge
// cleanly. Equal content changes nothing. Fails (changing nothing) when `text` is not a live
// text object or `content` is not valid UTF-8.
std::expected<SpliceResult, std::string> splice_text_diffed(automerge::Document& doc,
                                                            const automerge::ObjId& text,
                                                            std::string_view content);

}  // namespace vesk_ui::doc
