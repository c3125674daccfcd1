// The attachment picker's listing request and the start of an import. Both run their job on a
// short-lived worker thread that answers, tagged with its request number, through the app's
// channels; sync takes the answers.
#include <limits>
#include <thread>

#include "app/input/commands.hpp"
#include "attachments/attachments.hpp"
#include "identity/identity.hpp"

namespace chat {

namespace {
constexpr std::uint64_t kCounterMax = std::numeric_limits<std::uint64_t>::max();
}

void request_attachment_listing(ChatApp& app) {
  app.context_menu.reset();
  app.emoji_picker_open = false;
  app.emoji_target.reset();
  app.history_message.reset();
  if (app.pending_picker_request) {
    app.attachment_status = "Loading attachments…";
    app.attachment_picker_open = true;
    return;
  }
  if (app.picker_request_counter == kCounterMax) {
    app.attachment_status = "Attachment picker unavailable: request counter exhausted";
    return;
  }
  const std::uint64_t request = app.picker_request_counter++;
  app.pending_picker_request = request;
  app.attachment_status = "Loading attachments…";
  app.picker_entries.clear();
  app.attachment_picker_open = true;
  std::thread([reply = app.picker_results.first, dir = attachments_dir(), request] {
    list_workspace_files_job(reply, dir, request);
  }).detach();
}

bool start_attachment_import(ChatApp& app, std::string_view channel, std::string_view path) {
  if (!app.can_write() || app.pending_import) return false;
  if (app.import_request_counter == kCounterMax) {
    app.attachment_status = "Attachment import unavailable: request counter exhausted";
    return false;
  }
  const std::uint64_t request = app.import_request_counter++;
  app.pending_import = PendingImport{std::string(channel), app.local_identity.id, request};
  app.attachment_status = "Preparing attachment…";
  // The job itself keeps imports inside the attachments folder, whoever names the path.
  std::thread([reply = app.import_results.first, file = std::filesystem::path(std::string(path)),
               request] { import_attachment_job(reply, file, request); })
      .detach();
  return true;
}

}  // namespace chat
