/*
 * Turns the chat's workspaces, channels, categories, messages and people into search catalog
 * entries, and turns a chosen hit back into an openable resource. Each object gets an "open"
 * ActionAddress whose resource path also serves as its catalog document id. The *_search_entry
 * builders fill the title, subtitle, section and index text. for_each_search_entry emits these
 * entries in a fixed order after resolving workspace, channel and author names through first-match
 * maps. ChatSearchProvider copies the lists, indexes them once in its constructor and answers
 * queries from its own catalog. resource_for_hit reads a hit's path prefix, finds the object
 * through a HitLookup and answers only when the hit equals that object's own open target.
 */
#include "search/provider.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <utility>

#include "actions/dispatch.hpp"
#include "actions/resources.hpp"
#include "identity/text.hpp"

namespace chat {

namespace {

using vesk_actions::ActionAddress;
using vesk_actions::Resource;

// Passed to message_preview as the length of a message's result title.
constexpr std::size_t kPreviewChars = 96;

ActionAddress open_target(std::string_view prefix, std::string_view id) {
  // For example, workspace_target("w1") gives resource path "chat.workspace:w1" with action
  // "open".
  return ActionAddress{std::string(prefix) + std::string(id), "open"};
}

std::string_view channel_prefix(const Channel& channel) {
  // Voice channels get a speaker sign and every other kind gets '#', in both titles and subtitles.
  return channel.kind == ChannelKind::Voice ? "🔊" : "#";
}

template <class T, class Pred>
const T* first_where(const std::vector<T>& items, Pred pred) {
  auto it = std::find_if(items.begin(), items.end(), pred);
  return it == items.end() ? nullptr : &*it;
}

// First occurrence wins, as with a linear search from the front.
template <class T, class Key>
std::unordered_map<std::string_view, const T*> first_index(const std::vector<T>& items, Key key) {
  std::unordered_map<std::string_view, const T*> out;
  out.reserve(items.size());
  // emplace leaves an existing key untouched, so a duplicate id keeps the earlier item. The keys
  // are views into the items' own strings, so the map is valid only while `items` is unchanged.
  for (const T& item : items) out.emplace(key(item), &item);
  return out;
}

// A resource with its one "open" view spec; none when the operation cannot be written.
std::optional<Resource> openable(std::string path, std::string kind, std::string title,
                                 std::string_view spec_title, const ChatOperation& operation) {
  // Encoding can fail, and the resource is then dropped rather than offered without its action.
  auto encoded = encode_operation_payload(kChatOperationKind, operation);
  if (!encoded) return std::nullopt;
  return Resource(std::move(path), std::move(kind), std::move(title))
      .with_action(vesk_actions::ActionSpec::fixed_encoded(
          "open", std::string(spec_title), vesk_actions::OperationType::View, std::move(*encoded)));
}

}  // namespace

search::SearchResult search_result_new(std::string_view section, std::string_view title,
                                       std::string action_text) {
  search::SearchResult r;
  r.title = std::string(title);
  r.section = std::string(section);
  r.action = std::move(action_text);
  return r;
}

search::SearchResult search_result_with_action(std::string_view section, std::string_view title,
                                               const ActionAddress& target) {
  return search_result_new(section, title, search::action_text_for(target));
}

search::SearchResult search_result_with_label(search::SearchResult result,
                                              std::string_view subtitle) {
  result.subtitle = std::string(subtitle);
  return result;
}

bool search_result_eq(const search::SearchResult& a, const search::SearchResult& b) {
  // The comparison is field by field, so two results with the same visible text but a different
  // action or code are unequal.
  return a.number == b.number && a.title == b.title && a.subtitle == b.subtitle &&
         a.detail == b.detail && a.section == b.section && a.action == b.action && a.code == b.code;
}

ActionAddress workspace_target(std::string_view id) {
  return open_target("chat.workspace:", id);
}
ActionAddress channel_target(std::string_view id) {
  return open_target("chat.channel:", id);
}
ActionAddress category_target(std::string_view id) {
  return open_target("chat.category:", id);
}
ActionAddress message_target(std::string_view id) {
  return open_target("chat.message:", id);
}
ActionAddress person_target(std::string_view id) {
  return open_target("chat.person:", id);
}

ChatSearchProvider::ChatSearchProvider(std::vector<Category> categories,
                                       std::vector<Channel> channels,
                                       std::vector<Workspace> workspaces,
                                       std::vector<Message> messages, std::vector<Person> users)
    : categories_(std::move(categories)),
      channels_(std::move(channels)),
      workspaces_(std::move(workspaces)),
      messages_(std::move(messages)),
      users_(std::move(users)),
      catalog_(search::new_search_catalog("Chat")) {
  // This runs in the body, after every member including catalog_ is initialised, so the lists it
  // reads have already been moved in.
  index_all();
}

OwnedSearchEntry workspace_search_entry(const Workspace& w) {
  const ActionAddress target = workspace_target(w.id);
  // The document id is the target's resource path, which is also what resource_for_hit reads back.
  return {target.resource_path, w.name,
          search_result_with_label(search_result_with_action("Workspaces", w.name, target),
                                   "Workspace")};
}

OwnedSearchEntry channel_search_entry(const Channel& c, std::string_view workspace_name) {
  const ActionAddress target = channel_target(c.id);
  std::string title = std::string(channel_prefix(c)) + c.name;
  std::string subtitle(workspace_name);
  // The topic is added only when it has text left after trimming. For example, workspace "Acme"
  // with topic "design" gives "Acme · design", and with topic "  " just "Acme".
  if (!text::trim(c.topic).empty()) subtitle += " · " + c.topic;
  auto result =
      search_result_with_label(search_result_with_action("Conversations", title, target), subtitle);
  result.code = kConversationCode;
  // The index text joins the name, the raw topic and the workspace name with spaces, so the
  // channel is indexed under all three.
  return {target.resource_path, c.name + " " + c.topic + " " + std::string(workspace_name),
          std::move(result)};
}

OwnedSearchEntry category_search_entry(const Category& c, std::string_view workspace_name) {
  const ActionAddress target = category_target(c.id);
  // For example, a collapsed category in "Acme" gets the subtitle "Acme · collapsed".
  std::string subtitle =
      std::string(workspace_name) + " · " + (c.collapsed ? "collapsed" : "expanded");
  // The index text holds only the category and workspace names, so the collapsed state is shown
  // but not searched.
  return {target.resource_path, c.name + " " + std::string(workspace_name),
          search_result_with_label(search_result_with_action("Categories", c.name, target),
                                   subtitle)};
}

OwnedSearchEntry message_search_entry(const Message& m, const Channel& c,
                                      std::string_view author_name,
                                      std::string_view workspace_name) {
  const ActionAddress target = message_target(m.id);
  std::string subtitle;
  // Builds "author · #channel · workspace", for example "u1 · #general · Acme".
  subtitle.append(author_name).append(" · ").append(channel_prefix(c)).append(c.name).append(" · ");
  subtitle.append(workspace_name);
  auto result = search_result_with_label(
      search_result_with_action("Messages", message_preview(m, kPreviewChars), target), subtitle);
  result.code = kConversationCode;
  std::string index_text;
  // Reserves room for the author, the text and the two spaces; an attachment name may still grow
  // the string.
  index_text.reserve(author_name.size() + m.text.size() + 2);
  index_text.assign(author_name).append(" ").append(m.text).append(" ");
  // The attachment's name makes a message findable by file name. Without an attachment, the index
  // text ends in a space.
  if (m.attachment) index_text.append(attachment_name(*m.attachment));
  return {target.resource_path, std::move(index_text), std::move(result)};
}

OwnedSearchEntry person_search_entry(const Person& p) {
  const ActionAddress target = person_target(p.id);
  // A person is indexed by both name and id, so either one can find them.
  return {target.resource_path, p.name + " " + p.id,
          search_result_with_label(search_result_with_action("People", p.name, target),
                                   p.agent ? "Agent" : "Person")};
}

void for_each_search_entry(const std::vector<Category>& categories,
                           const std::vector<Channel>& channels,
                           const std::vector<Workspace>& workspaces,
                           const std::vector<Message>& messages, const std::vector<Person>& users,
                           const std::function<void(const SearchEntry&)>& emit) {
  // These maps are built once so that each channel, category and message resolves names without a
  // scan. They hold pointers into the argument vectors.
  const auto workspace_by_id =
      first_index(workspaces, [](const Workspace& w) { return std::string_view(w.id); });
  const auto channel_by_id =
      first_index(channels, [](const Channel& c) { return std::string_view(c.id); });
  const auto user_by_id =
      first_index(users, [](const Person& p) { return std::string_view(p.id); });
  auto ws_name = [&](std::string_view id) -> std::string_view {
    auto it = workspace_by_id.find(id);
    // An unknown workspace id falls back to the label "Workspace", as workspace_name_of does.
    return it == workspace_by_id.end() ? std::string_view("Workspace")
                                       : std::string_view(it->second->name);
  };
  auto upsert = [&](const OwnedSearchEntry& e) {
    // The entry is a temporary that lives until the end of this full expression, so the views in
    // SearchEntry are valid only during `emit`.
    emit(SearchEntry{e.document_id, e.index_text, e.result});
  };

  for (const Workspace& w : workspaces) upsert(workspace_search_entry(w));
  for (const Channel& c : channels) upsert(channel_search_entry(c, ws_name(c.workspace)));
  for (const Category& c : categories) upsert(category_search_entry(c, ws_name(c.workspace)));
  for (const Message& m : messages) {
    auto channel = channel_by_id.find(m.channel);
    // Messages whose channel is not listed are skipped, since their subtitle and workspace come
    // from the channel.
    if (channel == channel_by_id.end()) continue;
    const Channel& c = *channel->second;
    auto user = user_by_id.find(m.author);
    // An unknown author falls back to the raw author id.
    const std::string_view author = user == user_by_id.end() ? std::string_view(m.author)
                                                             : std::string_view(user->second->name);
    upsert(message_search_entry(m, c, author, ws_name(c.workspace)));
  }
  for (const Person& p : users) upsert(person_search_entry(p));
}

void ChatSearchProvider::index_all() {
  for_each_search_entry(
      categories_, channels_, workspaces_, messages_, users_, [this](const SearchEntry& e) {
        // Failures only leave the entry out.
        (void)search::upsert_search_document(catalog_, e.document_id, e.index_text, e.result);
      });
}

std::string ChatSearchProvider::search_provider_name() const {
  return "Chat";
}

std::optional<std::uint64_t> ChatSearchProvider::search_stats() const {
  return static_cast<std::uint64_t>(catalog_.stats().documents);
}

bool ChatSearchProvider::search_cursor_is_current(const search::SearchCursor& cursor) const {
  return catalog_.cursor_is_current(cursor);
}

std::vector<search::SearchHit> ChatSearchProvider::search_first_page_limited(
    std::string_view query, std::size_t limit) const {
  // Capped the same way as the live provider: the result cap is min(limit, kMaxPageSize), and only
  // the first page's hits are returned.
  return catalog_
      .query_page(query, std::nullopt, search::kMaxPageSize, std::min(limit, search::kMaxPageSize))
      .hits;
}

search::SearchPage ChatSearchProvider::search_query_page(std::string_view query,
                                                         std::optional<search::SearchCursor> cursor,
                                                         std::size_t page_size,
                                                         std::size_t max_results) const {
  return catalog_.query_page(query, cursor, page_size, max_results);
}

std::string ChatSearchProvider::workspace_name_of(std::string_view id) const {
  // A linear scan in which the first workspace with this id wins.
  const Workspace* w = first_where(workspaces_, [&](const Workspace& x) { return x.id == id; });
  return w ? w->name : "Workspace";
}

const Channel* ChatSearchProvider::find_snapshot_channel(std::string_view id) const {
  return first_where(channels_, [&](const Channel& c) { return c.id == id; });
}

std::optional<Resource> resource_for_hit(const ActionAddress& hit, const HitLookup& find) {
  const std::string_view path = hit.resource_path;
  // Gives the text after `prefix`, for example "w1" for "chat.workspace:w1" with prefix
  // "chat.workspace:". It gives none when the path does not start with the prefix.
  auto rest_after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!path.starts_with(prefix)) return std::nullopt;
    return path.substr(prefix.size());
  };
  // The whole hit, action included, must equal the object's open target, so a hit naming another
  // action on the same path yields none.
  auto same = [&](const ActionAddress& target) { return hit == target; };

  if (auto id = rest_after("chat.workspace:")) {
    // Each branch looks up the id after the prefix, then checks the hit against the found object's
    // own target before it builds the resource.
    const Workspace* w = find.workspace(*id);
    if (!w || !same(workspace_target(w->id))) return std::nullopt;
    return openable(hit.resource_path, "chat.workspace", w->name, "Open workspace",
                    ChatOperation{ChatOperation::OpenWorkspace{w->id}});
  }
  if (auto id = rest_after("chat.channel:")) {
    const Channel* c = find.channel(*id);
    if (!c || !same(channel_target(c->id))) return std::nullopt;
    // The resource title puts a space between the prefix and the name, unlike the search result
    // title.
    return openable(hit.resource_path, "chat.channel",
                    std::string(channel_prefix(*c)) + " " + c->name, "Open conversation",
                    ChatOperation{ChatOperation::OpenChannel{c->workspace, c->id}});
  }
  if (auto id = rest_after("chat.category:")) {
    const Category* c = find.category(*id);
    if (!c || !same(category_target(c->id))) return std::nullopt;
    return openable(hit.resource_path, "chat.category", c->name, "Open category",
                    ChatOperation{ChatOperation::OpenCategory{c->workspace, c->id}});
  }
  if (auto id = rest_after("chat.person:")) {
    const Person* p = find.person(*id);
    if (!p || !same(person_target(p->id))) return std::nullopt;
    return openable(hit.resource_path, "chat.person", p->name, "Open person",
                    ChatOperation{ChatOperation::OpenPerson{p->id}});
  }
  if (auto id = rest_after("chat.message:")) {
    auto m = find.message(*id);
    // A message also needs its channel and that channel's workspace to be found, since
    // RevealMessage carries both ids; otherwise there is no resource.
    if (!m || !same(message_target(m->id))) return std::nullopt;
    const Channel* c = find.channel(m->channel);
    if (!c) return std::nullopt;
    if (!find.workspace(c->workspace)) return std::nullopt;
    return openable(
        hit.resource_path, "chat.message", m->text, "Reveal message",
        ChatOperation{ChatOperation::RevealMessage{c->workspace, c->id, m->id, m->parent}});
  }
  // Reached by any path without a known prefix.
  return std::nullopt;
}

std::optional<Resource> ChatSearchProvider::search_resource_for_hit(
    const ActionAddress& hit) const {
  // These lookups scan the snapshot lists from the front, so the first object with a given id
  // wins, as in for_each_search_entry's maps.
  HitLookup find;
  find.workspace = [&](std::string_view id) {
    return first_where(workspaces_, [&](const Workspace& x) { return x.id == id; });
  };
  find.channel = [&](std::string_view id) { return find_snapshot_channel(id); };
  find.category = [&](std::string_view id) {
    return first_where(categories_, [&](const Category& x) { return x.id == id; });
  };
  find.person = [&](std::string_view id) {
    return first_where(users_, [&](const Person& x) { return x.id == id; });
  };
  find.message = [&](std::string_view id) -> std::optional<HitMessage> {
    const Message* m = first_where(messages_, [&](const Message& x) { return x.id == id; });
    if (!m) return std::nullopt;
    // Copies the fields a hit needs out of the snapshot message.
    return HitMessage{m->id, m->channel, m->text, m->parent};
  };
  return resource_for_hit(hit, find);
}

std::unique_ptr<ChatSearchProvider> build_search_index(std::vector<Category> categories,
                                                       std::vector<Channel> channels,
                                                       std::vector<Workspace> workspaces,
                                                       std::vector<Message> messages,
                                                       std::vector<Person> users) {
  return std::make_unique<ChatSearchProvider>(std::move(categories), std::move(channels),
                                              std::move(workspaces), std::move(messages),
                                              std::move(users));
}

std::vector<std::unique_ptr<search::SearchProvider>> search_providers(
    std::vector<Category> categories, std::vector<Channel> channels,
    std::vector<Workspace> workspaces, std::vector<Message> messages, std::vector<Person> users) {
  std::vector<std::unique_ptr<search::SearchProvider>> out;
  out.push_back(build_search_index(std::move(categories), std::move(channels),
                                   std::move(workspaces), std::move(messages), std::move(users)));
  return out;
}

}  // namespace chat
