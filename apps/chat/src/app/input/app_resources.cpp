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

}  // namespace chat
