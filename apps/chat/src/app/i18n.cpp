/*
 * Registers the built-in English Fluent resource with the global I18nManager lazily: the first tr
 * on each thread triggers it, and later calls on that thread return at once. Success is judged by
 * whether the manager's revision moved. If it did not move and a probe id still looks up to
 * itself, the manager is re-initialised to en-US and the resource is added there. A relaxed atomic
 * counts every registration on any thread.
 */
#include "app/i18n.hpp"

#include <atomic>

#include "vesk_ui/text/i18n.hpp"

namespace chat {

// clang-format off
const std::string_view kChatFluentEn = R"ftl(# Chat strings shipped with the program (English). Other locales may add their own; each group below says where its texts appear.

# The tag shown beside an agent in the mention picker.
chat-mention-agent-tag = agent

# The status line under the user's own name in the sidebar's identity bar.
chat-identity-available = Available
chat-identity-in-voice = In voice

# The chip under the workspace title that adds a category.
chat-sidebar-add-category = ＋ Category

# The control buttons along the bottom of the expanded call overlay.
chat-call-mute = Mute
chat-call-unmute = Unmute
chat-call-deafen = Deafen
chat-call-undeafen = Undeafen
chat-call-audio-only = Audio only
chat-call-collapse = Collapse
chat-call-leave = Leave
)ftl";
// clang-format on

namespace {
// The flag is per thread, so every new thread registers once on its first tr, while the counter
// below is shared by all threads.
thread_local bool registered_on_this_thread = false;
std::atomic<std::uint64_t> registrations{0};
}  // namespace

void register_chat_i18n() {
  if (registered_on_this_thread) return;
  auto& i18n = vesk_ui::i18n::I18nManager::global();
  const std::uint64_t before = i18n.revision();
  (void)i18n.add_resource(i18n.current_locale(), kChatFluentEn);
  if (i18n.revision() == before) {
    // Nothing new was taken: either the ids are known already, or the resource could not be
    // added for this locale. Only the second needs the English fallback.
    const bool pseudo = i18n.pseudo_locale();
    // Pseudo-locale is switched off around the probe so the comparison sees plain text; an id that
    // comes back unchanged means nothing resolves it.
    if (pseudo) i18n.set_pseudo_locale(false);
    constexpr std::string_view probe = "chat-mention-agent-tag";
    const bool unresolved = i18n.lookup_plain(probe) == probe;
    if (pseudo) i18n.set_pseudo_locale(true);
    if (unresolved) {
      i18n.init("en-US");
      (void)i18n.add_resource("en-US", kChatFluentEn);
    }
  }
  registrations.fetch_add(1, std::memory_order_relaxed);
  registered_on_this_thread = true;
}

std::string tr(std::string_view id) {
  register_chat_i18n();
  return vesk_ui::i18n::I18nManager::global().lookup(id);
}

std::uint64_t chat_i18n_registration_count() {
  return registrations.load();
}

}  // namespace chat
