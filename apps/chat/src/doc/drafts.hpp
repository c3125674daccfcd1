// The composers' unsent drafts, by draft key (a channel id, or a thread's key). A draft belongs
// to the program that wrote it and its user: it lives in the host's local store beside the
// workspace document, never in the document, so no other member receives it. Drafts that older
// versions left in the document's "drafts" map are not read.
#pragma once

#include <string>
#include <string_view>

#include "vesk_ui/state/local_store.hpp"

namespace chat {

using DraftStore = vesk_ui::state::LocalStore;

// The draft text, the empty string when there is none.
std::string doc_read_draft(const DraftStore& store, std::string_view key);
// Changes the stored draft only where it differs; an empty text removes it.
void doc_set_draft(DraftStore& store, std::string_view key, std::string_view text);
void doc_clear_draft(DraftStore& store, std::string_view key);

}  // namespace chat
