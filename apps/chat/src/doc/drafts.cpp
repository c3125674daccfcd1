#include "doc/drafts.hpp"

namespace chat {

namespace {
// The local store may hold other texts one day; drafts keep to their own keys.
std::string store_key(std::string_view key) { return "draft:" + std::string(key); }
}  // namespace

std::string doc_read_draft(const DraftStore& store, std::string_view key) {
  return std::string(store.get(store_key(key)));
}

void doc_set_draft(DraftStore& store, std::string_view key, std::string_view text) {
  store.put(store_key(key), text);
}

void doc_clear_draft(DraftStore& store, std::string_view key) { store.put(store_key(key), ""); }

}  // namespace chat
