/*
 * Turns a chosen action spec or search hit into a payload and sends it down the first road that
 * takes it, reporting how it ended as a RunAnswer. run_action_spec builds the payload from the
 * spec and the parameter. It hands the payload to the app's operation hook when its kind is among
 * the app's operation namespaces, and otherwise offers it to perform_app_action. Only when the app
 * answers not-handled is it decoded and dispatched against the document. run_search_hit resolves
 * the hit's resource again first, so a hit whose resource or action has gone is refused with a
 * reason.
 */
#include "vesk_ui/palette/runner.hpp"

#include <algorithm>

#include "vesk_actions/executor.hpp"
#include "vesk_ui/action_host/action_host.hpp"
#include "vesk_ui/state/state.hpp"

namespace vesk_ui::palette {

namespace {

RunAnswer refused(std::string text) {
  return {RunAnswer::Kind::Refused, std::move(text)};
}

}  // namespace

// Unchanged counts as nothing to do, just like not-handled. Every other code is a refusal,
// carrying the app's error text or a generic reason.
RunAnswer answer_of(const widget::OperationStatus& status) {
  switch (status.code) {
    case widget::kOperationHandled:
      return {RunAnswer::Kind::Handled, {}};
    case widget::kOperationNotHandled:
    case widget::kOperationUnchanged:
      return {RunAnswer::Kind::NotHandled, {}};
    default:
      return refused(status.error.value_or("the operation was refused"));
  }
}

namespace {

// Decodes the payload with the app's decoder and applies it as one change of the document.
RunAnswer execute(widget::Widget& app, state::State& state, const ResourceRef& resource,
                  const vesk_actions::ActionSpec& spec,
                  const vesk_actions::EncodedAction& payload) {
  // Without a registry there is no decoder, so the payload cannot be applied.
  const auto* registry = state.action_registry();
  if (!registry) return refused("no application accepts " + payload.kind + " actions");
  auto typed = registry->decode(payload.kind, payload.payload);
  if (!typed) return refused(typed.error().display());
  vesk_actions::ActionContext context;
  context.title = spec.title();
  // Both fields of the action's source take the app's name.
  context.source = vesk_actions::ActionSource{std::string(app.name()), std::string(app.name())};
  context.resource = vesk_actions::ResourceReference{resource.path, resource.kind, resource.title};
  vesk_actions::LocalTransport transport;
  const auto& actor = state.actor_id();
  // Applies the decoded action to the state's document through a local transport, as the state's
  // actor, with the title, source and resource set above.
  auto done = vesk_actions::dispatch_by_with_context(state.document(), **typed, payload, transport,
                                                     actor.bytes(), context);
  if (!done) {
    action_host::log_dispatch_failure(done.error(), payload.kind);
    return refused(done.error().display());
  }
  return {RunAnswer::Kind::Handled, {}};
}

}  // namespace

RunAnswer run_action_spec(widget::Widget& app, state::State& state, const ResourceRef& resource,
                          const vesk_actions::ActionSpec& spec, std::string_view parameter) {
  vesk_actions::ActionArgs args;
  // Only a spec with a parameter receives the text; for any other spec, `parameter` is ignored.
  if (spec.parameter()) args = args.with_text(spec.parameter()->key, std::string(parameter));
  auto payload = spec.payload(args);
  if (!payload) return refused(payload.error().display());
  const auto kinds = app.operation_namespaces();
  // The app's own operation kinds go to its operation hook and never reach the executor.
  if (std::ranges::find(kinds, payload->kind) != kinds.end())
    return answer_of(app.perform_operation_status(
        widget::operation_type_code(spec.operation_type()), *payload, state));
  // The app's own kinds of change go its own road, the one its window takes.
  if (auto status = app.perform_app_action(*payload, state);
      status.code != widget::kOperationNotHandled)
    return answer_of(status);
  // Reached only when the app answered not-handled; any other status from perform_app_action,
  // refusals included, is final.
  return execute(app, state, resource, spec, *payload);
}

std::shared_ptr<const search::SearchProvider> first_search_provider(const widget::Widget& app) {
  auto providers = app.search_provider();
  // Only the front provider is used and the rest are dropped; nullptr means the app offers no
  // search.
  if (providers.empty()) return nullptr;
  return std::shared_ptr<const search::SearchProvider>(std::move(providers.front()));
}

RunAnswer run_search_hit(widget::Widget& app, state::State& state,
                         const search::SearchProvider& provider,
                         const vesk_actions::ActionAddress& target) {
  // The resource is resolved again at run time, so a hit that outlived its resource or action is
  // refused below.
  auto resource = provider.search_resource_for_hit(target);
  if (!resource) return refused("it no longer exists");
  const auto* spec = resource->find_action(target.action_id);
  if (!spec) return refused("it can no longer be opened");
  // Hits run without a parameter.
  return run_action_spec(app, state, {resource->path, resource->kind, resource->title}, *spec);
}

}  // namespace vesk_ui::palette
