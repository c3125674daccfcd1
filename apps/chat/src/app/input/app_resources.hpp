// The chat's resources and search as the host asks the app for them, seen by the current viewer.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/chat_app.hpp"
#include "search/provider.hpp"
#include "vesk_actions/resource.hpp"

namespace chat {

std::vector<vesk_actions::Resource> app_resource_tree(const ChatApp& app,
                                                      const vesk_ui::state::State& state);
std::optional<vesk_actions::Resource> resolve_app_resource(const ChatApp& app,
                                                           const vesk_ui::state::State& state,
                                                           std::string_view path);
// Built from the view model's lists as the last refresh left them.
std::unique_ptr<ChatSearchProvider> search_provider(const ChatApp& app);

}  // namespace chat
