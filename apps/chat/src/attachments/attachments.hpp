// The attachment picker's two background jobs (listing the attachments directory, importing one
// file into the blob store), their replies, the file-kind rules and image URIs of blob references.
// The jobs run on short-lived worker threads and answer only through their reply channel.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "attachments/reply_channel.hpp"
#include "records/chat_records.hpp"
#include "vesk_ui/shared_blob.hpp"

namespace chat {

inline constexpr std::uint64_t kAttachmentSizeLimit = 33554432;  // 32 MiB
inline constexpr std::size_t kListingWalkLimit = 200;            // entries looked at before sorting
inline constexpr std::size_t kListingKeep = 60;                  // entries offered

struct PickerEntry {
  std::filesystem::path path;  // full path
  std::string name;            // file name, invalid UTF-8 replaced
  std::uint64_t size = 0;      // 0 when the metadata cannot be read
  bool video = false;

  friend bool operator==(const PickerEntry&, const PickerEntry&) = default;
};

struct ListingReply {
  std::uint64_t request = 0;
  std::expected<std::vector<PickerEntry>, std::string> result;
};

// What an import stored: enough to make the message's attachment.
struct ImportedFile {
  std::string name;
  std::string blob_id;
  std::uint64_t size = 0;
  std::uint32_t width = 0;  // 0 x 0 unless the content is a measurable image
  std::uint32_t height = 0;
  bool video = false;

  friend bool operator==(const ImportedFile&, const ImportedFile&) = default;
};

struct ImportReply {
  std::uint64_t request = 0;
  std::expected<ImportedFile, std::string> result;
};

using NameFilter = std::function<bool(std::string_view name)>;

// The listing worker's body: replies once with the directory's entries or
// "workspace is unavailable".
void list_workspace_files_job(const ReplySender<ListingReply>& reply,
                              const std::filesystem::path& dir, std::uint64_t request);

// The import worker's body: reads the file, stores it in the blob store, reads it back to check
// it, and replies once with what was stored or the reason it was not. Only a regular file whose
// resolved path lies inside the attachments folder (attachments_dir()) is read; any other path,
// whoever asks, is refused with kOutsideFolderText.
void import_attachment_job(const ReplySender<ImportReply>& reply, const std::filesystem::path& path,
                           std::uint64_t request);
// The same with the folder given.
void import_attachment_job(const ReplySender<ImportReply>& reply, const std::filesystem::path& path,
                           std::uint64_t request, const std::filesystem::path& folder);

// Why a path that leads out of the attachments folder (itself, or through a symlink) is refused.
inline constexpr const char* kOutsideFolderText =
    "file is not shareable: it is not inside the attachments folder";

// The regular files of `dir` and of its immediate subdirectories (at most 200 looked at), sorted
// by lower-cased name, the first 60 of them. A symlink is offered only when it resolves to a
// regular file inside `dir`; symlinked directories are not walked.
std::vector<PickerEntry> list_workspace_files(const std::filesystem::path& dir);

// One directory of that walk: adds accepted files to `entries`, descending one level when
// `descend` is set, and stops once `entries` holds 200.
void walk_workspace_files(const std::filesystem::path& dir, bool descend, const NameFilter& filter,
                          std::vector<PickerEntry>& entries);

// By the text after the last "." of the name, ignoring ASCII case.
bool is_image_file_name(std::string_view name);
bool is_video_file_name(std::string_view name);

// The image URI of a blob reference: a demo reference as it is, else "vesk-blob://" + reference.
std::string blob_image_uri(std::string_view blob_ref);

ImportReply import_error(std::uint64_t request, std::string text);

// The content an attachment refers to, as the host fetches and shares it: its blob id and, for
// a file or a video, the size it says it has (an image's is not recorded: 0).
vesk_ui::SharedBlob shared_blob_of(const Attachment& attachment);

// The attachment a message carries for an imported file: a video (always without dimensions),
// else an image when the content measured, else a plain file.
Attachment attachment_from_import(const ImportedFile& file);

}  // namespace chat
