// Running what the palette (or the desktop's search) chose: an action spec of the app's resource
// tree, or a search hit through the resource it leads to. Payloads of the app's own operation
// kinds go to the app's operation hook; the others go to the app's own road for its changes and,
// when it leaves them to the host, are decoded by the app's registered decoder and applied by the
// action executor. UI thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vesk_actions/address.hpp"
#include "vesk_actions/resource.hpp"
#include "vesk_ui/search/provider.hpp"
#include "vesk_ui/widget/widget.hpp"

namespace vesk_ui::palette {

namespace search = vesk_ui::search::provider;

// How a run ended, as the palette shows it.
struct RunAnswer {
  enum class Kind : std::uint8_t { Handled, NotHandled, Refused };
  Kind kind = Kind::NotHandled;
  std::string text;  // the refusal's reason

  bool operator==(const RunAnswer&) const = default;
};

// The answer an app's status code gives.
RunAnswer answer_of(const widget::OperationStatus& status);

// Where the spec lives, for the action's context.
struct ResourceRef {
  std::string path;
  std::string kind;
  std::string title;
};

// Runs `spec` of the resource `resource` with `parameter` as its text argument.
RunAnswer run_action_spec(widget::Widget& app, state::State& state, const ResourceRef& resource,
                          const vesk_actions::ActionSpec& spec, std::string_view parameter = {});

// The app's first search provider, shared so that a worker may ask it; none when it offers none.
std::shared_ptr<const search::SearchProvider> first_search_provider(const widget::Widget& app);

// Runs the search hit `target` of `provider`: its resource's spec with the target's action id.
RunAnswer run_search_hit(widget::Widget& app, state::State& state,
                         const search::SearchProvider& provider,
                         const vesk_actions::ActionAddress& target);

}  // namespace vesk_ui::palette
