/*
 * Reads the portal's Response parameters. portal_request_succeeded checks the type and the answer
 * code. The two readers go through success_results, so a failed or malformed answer gives none
 * before any dictionary lookup. Each GVariant they obtain is held by VariantPtr and released on
 * return.
 */
#include "portal/response.hpp"

#include <memory>

namespace chat {
namespace {

struct GVariantUnref {
  void operator()(GVariant* v) const {
    if (v != nullptr) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// The results dictionary of a successful response.
VariantPtr success_results(GVariant* response) {
  if (!portal_request_succeeded(response)) return nullptr;
  return VariantPtr(g_variant_get_child_value(response, 1));
}

}  // namespace

bool portal_request_succeeded(GVariant* response) {
  if (response == nullptr || !g_variant_is_of_type(response, G_VARIANT_TYPE("(ua{sv})"))) {
    return false;
  }
  // Starts at the failure code; the type check above ensures that child 0 is a u.
  guint32 code = 2;
  g_variant_get_child(response, 0, "u", &code);
  return code == 0;
}

std::optional<std::string> portal_created_session(GVariant* response) {
  VariantPtr results = success_results(response);
  if (!results) return std::nullopt;
  // Portals send the handle as a string; an object path is accepted too.
  VariantPtr handle(g_variant_lookup_value(results.get(), "session_handle", nullptr));
  if (!handle || !(g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
                   g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH))) {
    return std::nullopt;
  }
  const gchar* path = g_variant_get_string(handle.get(), nullptr);
  // Even a handle sent as a string must be a valid object path, or the answer gives none.
  if (!g_variant_is_object_path(path)) return std::nullopt;
  return std::string(path);
}

std::optional<std::uint32_t> portal_granted_node(GVariant* response) {
  VariantPtr results = success_results(response);
  if (!results) return std::nullopt;
  // Passing the expected type makes a streams entry of any other type come back null.
  VariantPtr streams(g_variant_lookup_value(results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})")));
  if (!streams || g_variant_n_children(streams.get()) == 0) return std::nullopt;
  VariantPtr first(g_variant_get_child_value(streams.get(), 0));
  guint32 node_id = 0;
  // Only the node id of the first stream is read; its options dictionary is ignored.
  g_variant_get_child(first.get(), 0, "u", &node_id);
  return node_id;
}

}  // namespace chat
