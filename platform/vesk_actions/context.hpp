// What an action is about, for logs, history and confirmations: a title, the application it
// comes from and the resource it touches.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk_actions {

struct ActionSource {
  std::string id;     // reverse-domain name of the application
  std::string title;  // its display name

  bool operator==(const ActionSource&) const = default;
};

struct ResourceReference {
  std::string path;
  std::string kind;
  std::string label;

  bool operator==(const ResourceReference&) const = default;
};

struct ActionContext {
  std::string title;
  std::optional<ActionSource> source;
  std::optional<ResourceReference> resource;

  // This context completed from `base`: every field left empty here (an empty title, an absent
  // source or resource) is taken from the base; fields set here win.
  ActionContext enriched_by(const ActionContext& base) const;

  bool operator==(const ActionContext&) const = default;
};

// A readable title from an identifier: words split at '_', '-', '.', blanks and case changes
// ("SendMessage", "send_message", "send-message" all give "Send message"); acronyms stay in
// capitals ("HTTPServer" gives "HTTP server"). An identifier without letters or digits gives "".
std::string humanize_identifier(std::string_view identifier);

// The context of a typed action from its JSON text: titled with the humanized name of its
// variant (the single key of a JSON object), or "Update" when the value names none.
ActionContext typed_action_context(std::string source_id, std::string source_title,
                                   std::string_view action_json);

}  // namespace vesk_actions
