// The chat's search provider: workspaces, conversations, categories, messages and people in one
// catalog, and the resource a chosen hit leads to. `ChatSearchProvider` is built whole from copies
// of the lists; the app keeps a live one up to date instead (app/turn/search_index.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/view_model.hpp"
#include "vesk_actions/address.hpp"
#include "vesk_actions/resource.hpp"
#include "vesk_ui/search/provider.hpp"

namespace chat {

namespace search = vesk_ui::search::provider;

// Presentation code the host gives conversations and the messages in them.
inline constexpr std::uint8_t kConversationCode = 83;

search::SearchResult search_result_new(std::string_view section, std::string_view title,
                                       std::string action_text);
search::SearchResult search_result_with_action(std::string_view section, std::string_view title,
                                               const vesk_actions::ActionAddress& target);
search::SearchResult search_result_with_label(search::SearchResult result,
                                              std::string_view subtitle);
bool search_result_eq(const search::SearchResult& a, const search::SearchResult& b);

vesk_actions::ActionAddress workspace_target(std::string_view id);
vesk_actions::ActionAddress channel_target(std::string_view id);
vesk_actions::ActionAddress category_target(std::string_view id);
vesk_actions::ActionAddress message_target(std::string_view id);
vesk_actions::ActionAddress person_target(std::string_view id);

// One catalog entry as the provider upserts it.
struct SearchEntry {
  std::string_view document_id;
  std::string_view index_text;
  const search::SearchResult& result;
};

// One catalog entry with its own texts.
struct OwnedSearchEntry {
  std::string document_id;
  std::string index_text;
  search::SearchResult result;
};

// The entry of each kind of object; names of the workspace and author as the lists give them.
OwnedSearchEntry workspace_search_entry(const Workspace& w);
OwnedSearchEntry channel_search_entry(const Channel& c, std::string_view workspace_name);
OwnedSearchEntry category_search_entry(const Category& c, std::string_view workspace_name);
OwnedSearchEntry message_search_entry(const Message& m, const Channel& c,
                                      std::string_view author_name,
                                      std::string_view workspace_name);
OwnedSearchEntry person_search_entry(const Person& p);

// What a chosen hit's resource needs of a message.
struct HitMessage {
  std::string id;
  std::string channel;
  std::string text;
  std::optional<std::string> parent;
};

// Where the objects a hit names are looked up (none when absent).
struct HitLookup {
  std::function<const Workspace*(std::string_view)> workspace;
  std::function<const Channel*(std::string_view)> channel;
  std::function<const Category*(std::string_view)> category;
  std::function<const Person*(std::string_view)> person;
  std::function<std::optional<HitMessage>(std::string_view)> message;
};

// The resource with one "open" spec that a hit leads to; none when its object is gone or the hit
// is not that object's "open".
std::optional<vesk_actions::Resource> resource_for_hit(const vesk_actions::ActionAddress& hit,
                                                       const HitLookup& find);

// The entries of the five lists in catalog order: workspaces, channels, categories, messages
// (those whose channel is listed), people.
void for_each_search_entry(const std::vector<Category>& categories,
                           const std::vector<Channel>& channels,
                           const std::vector<Workspace>& workspaces,
                           const std::vector<Message>& messages, const std::vector<Person>& users,
                           const std::function<void(const SearchEntry&)>& emit);

class ChatSearchProvider final : public search::SearchProvider {
 public:
  ChatSearchProvider(std::vector<Category> categories, std::vector<Channel> channels,
                     std::vector<Workspace> workspaces, std::vector<Message> messages,
                     std::vector<Person> users);

  std::string search_provider_name() const override;
  std::optional<std::uint64_t> search_stats() const override;
  bool search_cursor_is_current(const search::SearchCursor& cursor) const override;
  std::vector<search::SearchHit> search_first_page_limited(std::string_view query,
                                                           std::size_t limit) const override;
  search::SearchPage search_query_page(std::string_view query,
                                       std::optional<search::SearchCursor> cursor,
                                       std::size_t page_size,
                                       std::size_t max_results) const override;
  std::optional<vesk_actions::Resource> search_resource_for_hit(
      const vesk_actions::ActionAddress& hit) const override;

  const search::SearchCatalog& catalog() const { return catalog_; }

  // The name of the first workspace with this id; "Workspace" when there is none.
  std::string workspace_name_of(std::string_view id) const;
  const Channel* find_snapshot_channel(std::string_view id) const;

 private:
  void index_all();

  std::vector<Category> categories_;
  std::vector<Channel> channels_;
  std::vector<Workspace> workspaces_;
  std::vector<Message> messages_;
  std::vector<Person> users_;
  search::SearchCatalog catalog_;
};

// Copies the five lists and fills the catalog "Chat" with their entries.
std::unique_ptr<ChatSearchProvider> build_search_index(std::vector<Category> categories,
                                                       std::vector<Channel> channels,
                                                       std::vector<Workspace> workspaces,
                                                       std::vector<Message> messages,
                                                       std::vector<Person> users);

// The providers the chat offers the host's search: exactly one.
std::vector<std::unique_ptr<search::SearchProvider>> search_providers(
    std::vector<Category> categories, std::vector<Channel> channels,
    std::vector<Workspace> workspaces, std::vector<Message> messages, std::vector<Person> users);

}  // namespace chat
