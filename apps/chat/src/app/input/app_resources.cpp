/*
 * Answers the host's resource and search queries from the chat view model. Both resource calls
 * build a viewer from the workspace summary and give it a per-channel lookup of top-level counts.
 * They then pass it, with the state's document, to the shared resource builders. Search uses the
 * prebuilt index when there is one; otherwise it indexes the view model's lists directly. The
 * ChatApp members only forward to the free functions.
 */
#include "app/input/app_resources.hpp"

#include "actions/resources.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {

namespace {

// The viewer, with the counts the last refresh read where they are current.
ViewerContext viewer_of(const ChatApp& app, const vesk_ui::state::State& state) {
  ViewerContext viewer = app.current_workspace_summary();
  // The lambda captures app and state by reference, so the viewer must not outlive either. The
  // count is read each time the lambda is called, not when the viewer is built.
  viewer.top_level_count = [&app, &state](std::string_view channel) -> std::optional<std::uint64_t> {
    const RefreshCache* cache = app.refresh_cache.get();
    // A missing cache, or one that is not current for the state's document, yields nullopt rather
    // than a stale count.
    if (!cache || !cache->is_current(state.document())) return std::nullopt;
    const auto* kept = cache->messages(channel);
    if (!kept) return std::nullopt;
    return kept->top_level;
  };
  return viewer;
}

}  // namespace

std::vector<vesk_actions::Resource> app_resource_tree(const ChatApp& app,
                                                      const vesk_ui::state::State& state) {
  return resource_tree(viewer_of(app, state), state.document());
}

std::optional<vesk_actions::Resource> resolve_app_resource(const ChatApp& app,
                                                           const vesk_ui::state::State& state,
                                                           std::string_view path) {
  return resolve_resource(viewer_of(app, state), state.document(), path);
}

std::unique_ptr<ChatSearchProvider> search_provider(const ChatApp& app) {
  // The messages are copied into a temporary vector for the builder.
  return build_search_index(app.category_list, app.channel_list, app.workspace_list,
                            std::vector<Message>(app.all_messages.begin(), app.all_messages.end()),
                            app.user_list);
}

std::vector<vesk_actions::Resource> ChatApp::app_resource_tree(
    const vesk_ui::state::State& state) const {
  return chat::app_resource_tree(*this, state);
}

std::optional<vesk_actions::Resource> ChatApp::resolve_app_resource(
    const vesk_ui::state::State& state, std::string_view path) const {
  return chat::resolve_app_resource(*this, state, path);
}

std::vector<std::unique_ptr<vesk_ui::search::provider::SearchProvider>> ChatApp::search_provider()
    const {
  std::vector<std::unique_ptr<vesk_ui::search::provider::SearchProvider>> providers;
  // Before the first refresh there is nothing to search but what the lists hold.
  if (search_index)
    providers.push_back(search_index->provider());
  else
    providers.push_back(chat::search_provider(*this));
  return providers;
}

}  // namespace chat
