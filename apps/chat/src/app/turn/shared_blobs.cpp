// The contents the workspace's attachments refer to, as the host fetches missing ones from
// members and shares them: what the message list shows first, then every other attachment of
// the messages read so far, newest first.
#include <algorithm>
#include <unordered_set>

#include "app/chat_app.hpp"
#include "attachments/attachments.hpp"
#include "norra_blobstore/blobstore.hpp"

namespace chat {

std::vector<vesk_ui::SharedBlob> ChatApp::shared_blobs() const {
  std::vector<vesk_ui::SharedBlob> out;
  std::unordered_set<std::string> listed;
  auto add = [&](vesk_ui::SharedBlob blob) {
    // Demo pictures and older path references are not contents members hold.
    if (norra::blobstore::is_blob_id(blob.id) && listed.insert(blob.id).second)
      out.push_back(std::move(blob));
  };
  for (const auto& blob : shown_blobs) add(blob);
  std::vector<const Message*> with_attachment;
  for (const Message& m : all_messages)
    if (m.attachment) with_attachment.push_back(&m);
  for (const Message& m : message_list)
    if (m.attachment) with_attachment.push_back(&m);
  std::stable_sort(with_attachment.begin(), with_attachment.end(),
                   [](const Message* a, const Message* b) { return a->ts > b->ts; });
  for (const Message* m : with_attachment) add(shared_blob_of(*m->attachment));
  return out;
}

}  // namespace chat
