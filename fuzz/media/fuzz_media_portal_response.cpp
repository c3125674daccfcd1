// The screen-cast portal's answers come from another process on the bus: reading them must
// refuse anything malformed without crashing.
#include <gio/gio.h>

#include <cstdint>
#include <cstdlib>

#include "portal/response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Untrusted serialised data, as GDBus hands over a signal's body.
  GBytes* bytes = g_bytes_new(data, size);
  GVariant* response =
      g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("(ua{sv})"), bytes, FALSE));
  g_bytes_unref(bytes);
  const bool ok = chat::portal_request_succeeded(response);
  const auto session = chat::portal_created_session(response);
  const auto node = chat::portal_granted_node(response);
  if (!ok && (session || node)) std::abort();  // an answer is only read from a success
  g_variant_unref(response);
  return 0;
}
