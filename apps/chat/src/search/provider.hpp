// The chat's search provider: workspaces, conversations, categories, messages and people in one
// catalog, built afresh from the view model at every request, and the resource a chosen hit
// leads to.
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
