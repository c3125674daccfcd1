#include "app/input/app_resources.hpp"

#include "actions/resources.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {

std::vector<vesk_actions::Resource> app_resource_tree(const ChatApp& app,
                                                      const vesk_ui::state::State& state) {
  return resource_tree(app.current_workspace_summary(), state.document());
}

std::optional<vesk_actions::Resource> resolve_app_resource(const ChatApp& app,
                                                           const vesk_ui::state::State& state,
                                                           std::string_view path) {
  return resolve_resource(app.current_workspace_summary(), state.document(), path);
}

std::unique_ptr<ChatSearchProvider> search_provider(const ChatApp& app) {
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
  providers.push_back(chat::search_provider(*this));
  return providers;
}

}  // namespace chat
