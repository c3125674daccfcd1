/*
 * Tests the attachment code: which names count as images or videos, how an import result becomes
 * an attachment, importing files into the blob store, and listing a workspace folder for a picker.
 * Jobs run on a worker thread through run_job and answer on a reply channel, and each run checks
 * for exactly one reply. The Import fixture installs a file-backed store and points
 * VESK_CHAT_ATTACH_DIR at a fresh temporary folder, so imports are bounded by that folder; Outside
 * adds a sibling folder whose bytes must never reach the store. Permission checks run
 * unprivileged, so running as root does not let a check pass by reading everything.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "attachments/attachments.hpp"
#include "identity/text.hpp"
#include "images/png.hpp"
#include "norra_blobstore/blobstore.hpp"

namespace {

namespace fs = std::filesystem;
namespace bs = norra::blobstore;
using namespace chat;
using Bytes = std::vector<std::uint8_t>;

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "chat-attach-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template must be a writable
    // buffer.
    path_ = ::mkdtemp(templ.data());
    ::chmod(path_.c_str(), 0755);  // the unprivileged checks must reach in
  }
  ~TempDir() {
    std::error_code ec;
    // Tests chmod entries to 0; making each one 0700 first lets remove_all enter and delete them.
    // The error_code forms keep a failure here from throwing out of a destructor.
    for (const auto& e : fs::recursive_directory_iterator(path_, ec)) {
      ::chmod(e.path().c_str(), 0700);
    }
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, std::size_t size, char fill = 'x') {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  // Written in 1 MiB chunks, so a file one byte over the attachment limit never needs a buffer of
  // its own size; a size of 0 leaves an empty file.
  std::string chunk(1 << 20, fill);
  while (size > 0) {
    std::size_t n = std::min(size, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Runs a job body on its own worker thread, as the UI commands do, and waits for its one reply.
template <typename Reply, typename Job>
Reply run_job(Job job, const fs::path& path, std::uint64_t request) {
  // The sender is copied into the worker; after the join, try_recv confirms no second reply is
  // queued.
  auto [sender, receiver] = reply_channel<Reply>();
  std::thread worker([sender = sender, path, request, job] { job(sender, path, request); });
  // Waits up to 60 seconds; with no reply the test records a failure and gets a default Reply back
  // so it can go on.
  auto reply = receiver.recv_for(std::chrono::seconds(60));
  worker.join();
  EXPECT_TRUE(reply.has_value()) << "the job did not reply";
  EXPECT_FALSE(receiver.try_recv().has_value()) << "the job replied twice";
  return reply ? std::move(*reply) : Reply{};
}

ImportReply run_import(const fs::path& path, std::uint64_t request = 7) {
  // The lambda fixes the call at three arguments: import_attachment_job also takes a folder to
  // bound the import, as FolderGivenExplicitlyBoundsTheImport shows, so it cannot be handed to
  // run_job as it stands.
  auto job = [](const ReplySender<ImportReply>& reply, const fs::path& p, std::uint64_t r) {
    import_attachment_job(reply, p, r);
  };
  return run_job<ImportReply>(job, path, request);
}
ListingReply run_listing(const fs::path& dir, std::uint64_t request = 9) {
  return run_job<ListingReply>(list_workspace_files_job, dir, request);
}

// Runs `check` without the root user's power to read any file (in a child process that drops to
// the unprivileged "nobody" account when the tests run as root).
bool run_unprivileged(const std::function<bool()>& check) {
  if (::geteuid() != 0) return check();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group is dropped before the user, since after setuid the process can no longer change
    // its group. Exit 2 marks a failed drop and counts as a failed check.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Only a normal exit with status 0 counts; a crash or signal in the child fails the check.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FileKinds, ByTheTextAfterTheLastDot) {
  struct Case {
    const char* name;
    bool image, video;
  };
  // Only the text after the last dot counts, case-insensitively: "video.mp4.png" is an image,
  // "photo.png.txt" is neither, ".png" is an image, and "png" or "photo." have no extension.
  const Case cases[] = {
      {"photo.png", true, false},      {"photo.JpG", true, false},
      {"a.jpeg", true, false},         {"anim.gif", true, false},
      {"x.webp", true, false},         {"old.BMP", true, false},
      {".png", true, false},           {"clip.MP4", false, true},
      {"clip.webm", false, true},      {"c.mov", false, true},
      {"c.mkv", false, true},          {"c.m4v", false, true},
      {"c.AVI", false, true},          {"c.ogv", false, true},
      {"notes.tar.gz", false, false},  {"png", false, false},
      {"photo.png.txt", false, false}, {"photo.", false, false},
      {"video.mp4.png", true, false},  {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_image_file_name(c.name), c.image) << c.name;
    EXPECT_EQ(is_video_file_name(c.name), c.video) << c.name;
  }
}

TEST(BlobImageUri, DemoReferencesStayAsTheyAre) {
  const std::string id(64, 'a');
  EXPECT_EQ(blob_image_uri(id), "vesk-blob://" + id);
  EXPECT_EQ(blob_image_uri("vesk-demo://call-grid"), "vesk-demo://call-grid");
  EXPECT_EQ(blob_image_uri("demo:tile-promotion"), "vesk-blob://demo:tile-promotion");
  EXPECT_EQ(blob_image_uri("VESK-DEMO://call-grid"), "vesk-blob://VESK-DEMO://call-grid");
}

TEST(AttachmentFromImport, VideoImageOrFile) {
  const std::string id(64, 'b');
  struct Case {
    ImportedFile file;
    Attachment expected;
  };
  // The video flag wins over image dimensions, and a zero width turns an image into a plain file;
  // a video attachment takes the size as its last field and zeros for its first two numbers.
  const Case cases[] = {
      {{"clip.webm", id, 100, 1280, 720, true}, {attachment::Video{"clip.webm", id, 0, 0, 100}}},
      {{"shot.png", id, 100, 640, 360, false}, {attachment::Image{"shot.png", id, 640, 360}}},
      {{"shot.png", id, 100, 0, 360, false}, {attachment::File{"shot.png", id, 100}}},
      {{"notes.md", id, 18944, 0, 0, false}, {attachment::File{"notes.md", id, 18944}}},
  };
  for (const auto& c : cases) EXPECT_EQ(attachment_from_import(c.file), c.expected) << c.file.name;
}

class Import : public ::testing::Test {
 protected:
  void SetUp() override {
    // A real file-backed store under the temporary folder; the attachments folder is the same
    // temporary folder, which is why the listing test removes "blobs" from its names.
    bs::set_store(
        std::make_shared<bs::FsBlobStore>(tmp_.path() / "blobs", 33554432, 268435456, 8192, 16384));
    ::setenv("VESK_CHAT_ATTACH_DIR", tmp_.path().c_str(), 1);  // the folder imports must stay in
  }
  void TearDown() override {
    // Clearing the store keeps this test's store from leaking into tests that follow.
    bs::set_store(nullptr);
    ::unsetenv("VESK_CHAT_ATTACH_DIR");
  }
  fs::path file(const std::string& name) const { return tmp_.path() / name; }

  TempDir tmp_;
};

TEST_F(Import, FileOfExactly32MiBIsStoredAndVerified) {
  // Exactly at the limit is accepted; RefusalsNameTheirReason shows one byte more is refused.
  write_file(file("big.bin"), kAttachmentSizeLimit);
  ImportReply reply = run_import(file("big.bin"), 41);
  EXPECT_EQ(reply.request, 41u);
  ASSERT_TRUE(reply.result.has_value()) << reply.result.error();
  EXPECT_EQ(reply.result->name, "big.bin");
  EXPECT_EQ(reply.result->size, kAttachmentSizeLimit);
  EXPECT_EQ(reply.result->width, 0u);
  EXPECT_FALSE(reply.result->video);
  auto stored = bs::get(reply.result->blob_id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), kAttachmentSizeLimit);
  // The reported id is the content hash of the bytes read back from the store.
  EXPECT_EQ(reply.result->blob_id, bs::blob_id_of(*stored));
}

// A directory, a FIFO and a socket get the same message as an oversized file; /dev/null is
// reported as lying outside the folder before anything about its kind, and a path that does not
// exist is unavailable.
TEST_F(Import, RefusalsNameTheirReason) {
  write_file(file("over.bin"), kAttachmentSizeLimit + 1);
  write_file(file("empty.txt"), 0);
  fs::create_directory(file("folder"));
  ASSERT_EQ(::mkfifo(file("pipe").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = file("sock").string();
  // sun_path must also hold the terminating null that memcpy copies, so the path must be strictly
  // shorter than it.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // Binding creates the socket file on disk that the import is then asked for.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    fs::path path;
    const char* error;
  };
  const Case cases[] = {
      {file("over.bin"), "file is not shareable or exceeds 32 MiB"},
      {file("empty.txt"), "file is empty"},
      {file("folder"), "file is not shareable or exceeds 32 MiB"},
      {file("pipe"), "file is not shareable or exceeds 32 MiB"},
      {file("sock"), "file is not shareable or exceeds 32 MiB"},
      {"/dev/null", kOutsideFolderText},
      {file("missing.txt"), "file is unavailable"},
  };
  for (const auto& c : cases) {
    ImportReply reply = run_import(c.path, 3);
    EXPECT_EQ(reply.request, 3u);
    ASSERT_FALSE(reply.result.has_value()) << c.path;
    EXPECT_EQ(reply.result.error(), c.error) << c.path;
  }
  ::close(sock);
}

TEST_F(Import, UnreadableFileCannotBeRead) {
  write_file(file("secret.txt"), 10);
  ::chmod(file("secret.txt").c_str(), 0);
  fs::path path = file("secret.txt");
  EXPECT_TRUE(run_unprivileged([&] {
    ImportReply reply = run_import(path);
    return !reply.result && reply.result.error() == "could not read file";
  }));
}

TEST_F(Import, KindAndDimensionsFollowTheContent) {
  images::Canvas canvas(33, 17);
  write_bytes(file("Shot One.PNG"), *images::encode_png(canvas));
  // Image kind comes from the content: a file named .png that does not decode is a plain file with
  // width 0. Video kind comes from the name alone, since clip.MP4 holds only filler bytes.
  write_file(file("fake.png"), 100);  // named like an image, but not one
  write_file(file("clip.MP4"), 100);
  fs::path odd_name = tmp_.path() / std::string("\xff\xfe.txt");
  write_file(odd_name, 5);

  ImportReply png = run_import(file("Shot One.PNG"));
  ASSERT_TRUE(png.result) << png.result.error();
  EXPECT_EQ(png.result->name, "Shot One.PNG");
  EXPECT_EQ(png.result->width, 33u);
  EXPECT_EQ(png.result->height, 17u);
  EXPECT_TRUE(std::holds_alternative<attachment::Image>(attachment_from_import(*png.result).value));

  ImportReply fake = run_import(file("fake.png"));
  ASSERT_TRUE(fake.result);
  EXPECT_EQ(fake.result->width, 0u);
  EXPECT_TRUE(std::holds_alternative<attachment::File>(attachment_from_import(*fake.result).value));

  ImportReply clip = run_import(file("clip.MP4"));
  ASSERT_TRUE(clip.result);
  EXPECT_TRUE(clip.result->video);
  EXPECT_TRUE(
      std::holds_alternative<attachment::Video>(attachment_from_import(*clip.result).value));

  ImportReply odd = run_import(odd_name);
  ASSERT_TRUE(odd.result);
  // Bytes of the name that are not valid UTF-8 are each replaced by one replacement sequence, and
  // the .txt extension is kept.
  EXPECT_EQ(odd.result->name, "\xef\xbf\xbd\xef\xbf\xbd.txt");
}

// Stores that misbehave, to show the import trusts nothing it did not read back.
class FakeStore : public bs::BlobStore {
 public:
  enum class Mode { Refuse, Absent, Altered };
  explicit FakeStore(Mode mode) : mode_(mode) {}
  // Refuse fails the put; Absent accepts the put but finds nothing on get; Altered hands back
  // three bytes unlike the ten written, so their hash cannot match the id from the put.
  std::expected<std::string, std::string> put(std::span<const std::uint8_t> b) override {
    if (mode_ == Mode::Refuse) return std::unexpected("disk full");
    return bs::blob_id_of(b);
  }
  std::optional<bs::Bytes> get(std::string_view) override {
    if (mode_ == Mode::Absent) return std::nullopt;
    return bs::Bytes{'a', 'l', 't'};
  }
  bs::BlobState state(std::string_view) override { return bs::BlobState::Unavailable; }

 private:
  Mode mode_;
};

TEST_F(Import, StoreFailuresAreNeverReportedAsSuccess) {
  write_file(file("a.txt"), 10);
  struct Case {
    std::shared_ptr<bs::BlobStore> store;
    const char* error;
  };
  // No store at all is treated like a refusing one, and so is a real store built with limits too
  // small for the ten-byte file.
  const Case cases[] = {
      {nullptr, "shared content store refused the attachment"},
      {std::make_shared<FakeStore>(FakeStore::Mode::Refuse),
       "shared content store refused the attachment"},
      {std::make_shared<FakeStore>(FakeStore::Mode::Absent), "shared byte verification failed"},
      {std::make_shared<FakeStore>(FakeStore::Mode::Altered), "shared byte verification failed"},
      {std::make_shared<bs::FsBlobStore>(tmp_.path() / "small", 5, 0, 0, 0),
       "shared content store refused the attachment"},
  };
  for (const auto& c : cases) {
    bs::set_store(c.store);
    ImportReply reply = run_import(file("a.txt"));
    ASSERT_FALSE(reply.result);
    EXPECT_EQ(reply.result.error(), c.error);
  }
}

TEST_F(Import, ReplyToAGoneReceiverIsDropped) {
  write_file(file("a.txt"), 10);
  // Destroying the receiver before the job runs checks that the job finishes without anyone to
  // answer; afterwards a send reports false instead of being queued.
  auto [sender, receiver] = reply_channel<ImportReply>();
  { auto gone = std::move(receiver); }
  std::thread worker(
      [sender = sender, path = file("a.txt")] { import_attachment_job(sender, path, 1); });
  worker.join();
  EXPECT_FALSE(sender.send(import_error(2, "late")));
}

// A folder next to the attachments folder, holding what must never be shared.
class Outside : public Import {
 protected:
  void SetUp() override {
    Import::SetUp();
    // Both TempDirs sit side by side in the system temp folder, so "../<outside name>/..." from
    // the attachments folder reaches here.
    write_file(outside_.path() / "secret.txt", 64, 's');
    fs::create_directory(outside_.path() / "dir");
    write_file(outside_.path() / "dir" / "inner.txt", 32, 'i');
  }
  // True when the blob store holds these bytes.
  static bool stored(const fs::path&, std::size_t n, char fill) {
    // Looks the bytes up by their content id, so it finds them whichever name any import stored
    // them under.
    return bs::get(bs::blob_id_of(Bytes(n, static_cast<std::uint8_t>(fill)))).has_value();
  }
  TempDir outside_;
};

TEST_F(Outside, PathsLeadingOutOfTheFolderAreNeitherListedNorImported) {
  write_file(file("own.txt"), 16, 'o');
  fs::create_directory(file("sub"));
  fs::create_symlink(outside_.path() / "secret.txt", file("secret-link.txt"));
  fs::create_symlink(outside_.path() / "dir", file("dir-link"));
  fs::create_symlink(outside_.path() / "dir", file("sub") / "nested-dir-link");
  fs::create_symlink("/proc/self/environ", file("environ"));
  fs::create_symlink("/proc/self/root/etc/hostname", file("sub") / "hostname");
  fs::create_symlink("../" + outside_.path().filename().string() + "/secret.txt",
                     file("relative-link"));
  fs::create_symlink(file("own.txt"), file("own-link.txt"));  // stays inside: fine
  ASSERT_EQ(::mkfifo(file("pipe").c_str(), 0644), 0);

  struct Case {
    fs::path path;
    const char* error;  // nullptr: imported
  };
  // Links to files or directories outside, /proc links, ".." steps and the folder itself are all
  // refused with the same text; only a link that resolves inside the folder is imported, under the
  // link's own name and with the 16 bytes of own.txt.
  const Case cases[] = {
      {file("secret-link.txt"), kOutsideFolderText},
      {file("dir-link") / "inner.txt", kOutsideFolderText},
      {file("sub") / "nested-dir-link" / "inner.txt", kOutsideFolderText},
      {file("environ"), kOutsideFolderText},
      {file("sub") / "hostname", kOutsideFolderText},
      {file("relative-link"), kOutsideFolderText},
      {file("sub") / ".." / ".." / outside_.path().filename() / "secret.txt", kOutsideFolderText},
      {outside_.path() / "secret.txt", kOutsideFolderText},
      {"/proc/self/environ", kOutsideFolderText},
      {"/etc/hostname", kOutsideFolderText},
      {tmp_.path(), kOutsideFolderText},  // the folder itself is not a file in it
      {file("own-link.txt"), nullptr},
  };
  for (const auto& c : cases) {
    ImportReply reply = run_import(c.path);
    if (c.error) {
      ASSERT_FALSE(reply.result) << c.path;
      EXPECT_EQ(reply.result.error(), c.error) << c.path;
    } else {
      ASSERT_TRUE(reply.result) << c.path << ": " << reply.result.error();
      EXPECT_EQ(reply.result->name, c.path.filename().string());
      EXPECT_EQ(reply.result->size, 16u);
    }
  }
  EXPECT_FALSE(stored(outside_.path() / "secret.txt", 64, 's'));
  EXPECT_FALSE(stored(outside_.path() / "dir" / "inner.txt", 32, 'i'));

  // The listing leaves out every link that leads out, the FIFO, and sub, whose only entries are
  // links out; only own.txt and the link to it remain.
  ListingReply listing = run_listing(tmp_.path());
  ASSERT_TRUE(listing.result);
  std::set<std::string> names;
  for (const auto& e : *listing.result) names.insert(e.name);
  std::set<std::string> expected = {"own.txt", "own-link.txt"};
  names.erase("blobs");  // the store's own files are not at the top
  EXPECT_EQ(names, expected);
}

TEST_F(Outside, LinkSwappedDuringImportIsNeverFollowedOut) {
  // Two races: the file itself, and a directory on its path, are atomically exchanged again and
  // again with a link to the outside while imports run.
  write_file(file("flip.txt"), 48, 'g');
  fs::create_directory(file("flip-dir"));
  write_file(file("flip-dir") / "inner.txt", 48, 'g');
  fs::create_symlink(outside_.path() / "secret.txt", file("flip.txt.out"));
  fs::create_symlink(outside_.path() / "dir", file("flip-dir.out"));
  struct Case {
    fs::path target;   // what the import is asked for
    fs::path swapped;  // the real entry inside ...
    fs::path link;     // ... and the link out it trades places with
  };
  const Case cases[] = {
      {file("flip.txt"), file("flip.txt"), file("flip.txt.out")},
      {file("flip-dir") / "inner.txt", file("flip-dir"), file("flip-dir.out")},
  };
  // The first exchange only probes for RENAME_EXCHANGE support; the second one below swaps the
  // pair back, so the real entry starts in place again.
  if (::renameat2(AT_FDCWD, cases[0].swapped.c_str(), AT_FDCWD, cases[0].link.c_str(),
                  RENAME_EXCHANGE) != 0) {
    GTEST_SKIP() << "no atomic exchange on this file system";
  }
  ::renameat2(AT_FDCWD, cases[0].swapped.c_str(), AT_FDCWD, cases[0].link.c_str(),
              RENAME_EXCHANGE);
  const std::string good_id = bs::blob_id_of(Bytes(48, 'g'));
  for (const auto& c : cases) {
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    // Swaps as fast as it can while the 400 imports run; a count of 0 would mean no race took
    // place and the test would prove nothing.
    std::thread swapper([&] {
      while (!stop) {
        if (::renameat2(AT_FDCWD, c.swapped.c_str(), AT_FDCWD, c.link.c_str(), RENAME_EXCHANGE) ==
            0)
          ++swaps;
      }
    });
    std::set<std::string> outcomes;
    for (int i = 0; i < 400; ++i) {
      ImportReply reply = run_import(c.target);
      if (reply.result) {
        // Any import that succeeds must have read the 48 inside bytes, never the 64 secret ones
        // behind the link.
        EXPECT_EQ(reply.result->blob_id, good_id) << c.target;
        outcomes.insert("shared");
      } else {
        outcomes.insert(reply.result.error());
      }
    }
    stop = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_FALSE(stored(outside_.path() / "secret.txt", 64, 's')) << c.target;
    EXPECT_FALSE(stored(outside_.path() / "dir" / "inner.txt", 32, 'i')) << c.target;
    // Under the race an import may only succeed, be refused as outside, or find the file
    // unavailable; no other failure is expected.
    for (const auto& o : outcomes) {
      EXPECT_TRUE(o == "shared" || o == kOutsideFolderText || o == "file is unavailable")
          << c.target << ": " << o;
    }
  }
}

TEST_F(Outside, FolderGivenExplicitlyBoundsTheImport) {
  write_file(outside_.path() / "mine.txt", 8, 'm');
  auto [sender, receiver] = reply_channel<ImportReply>();
  // These calls run on this thread, so the three replies are already queued in order 1, 2, 3 when
  // try_recv reads them. A bounding folder that does not exist refuses the import as outside.
  import_attachment_job(sender, outside_.path() / "mine.txt", 1, outside_.path());
  import_attachment_job(sender, outside_.path() / "mine.txt", 2, tmp_.path());
  import_attachment_job(sender, outside_.path() / "mine.txt", 3, tmp_.path() / "missing");
  auto first = receiver.try_recv(), second = receiver.try_recv(), third = receiver.try_recv();
  ASSERT_TRUE(first && second && third);
  EXPECT_TRUE(first->result.has_value());
  ASSERT_FALSE(second->result);
  EXPECT_EQ(second->result.error(), kOutsideFolderText);
  ASSERT_FALSE(third->result);
  EXPECT_EQ(third->result.error(), kOutsideFolderText);
}

class Listing : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path(); }
  TempDir tmp_;
};

TEST_F(Listing, ThreeHundredFilesOfferSixtyAfterLookingAtTwoHundred) {
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "file-%03d.txt", i);
    // Each file's size equals its number: "file-042.txt" is 42 bytes, read back below through
    // substr(5, 3) as "042".
    write_file(dir() / name, static_cast<std::size_t>(i));
  }
  std::vector<PickerEntry> walked;
  walk_workspace_files(
      dir(), true, [](std::string_view) { return true; }, walked);
  // The walk stops after kListingWalkLimit entries out of the 300 files, and the listing keeps
  // only kListingKeep of them.
  EXPECT_EQ(walked.size(), kListingWalkLimit);

  ListingReply reply = run_listing(dir(), 12);
  EXPECT_EQ(reply.request, 12u);
  ASSERT_TRUE(reply.result) << reply.result.error();
  const auto& entries = *reply.result;
  ASSERT_EQ(entries.size(), kListingKeep);
  // The sixty smallest names among those the walk looked at, in order.
  std::vector<std::string> names;
  for (const auto& e : walked) names.push_back(e.name);
  // The expected names come from what the walk actually saw, since directory order is not fixed;
  // the zero-padded numbers make these names sort like their numbers.
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, names[i]);
    EXPECT_EQ(entries[i].path, dir() / names[i]);
    EXPECT_EQ(entries[i].size, static_cast<std::uint64_t>(std::stoi(names[i].substr(5, 3))));
  }
}

TEST_F(Listing, TopDirectoryAndItsImmediateSubdirectoriesOnly) {
  write_file(dir() / "top.txt", 1);
  fs::create_directories(dir() / "sub" / "deeper");
  write_file(dir() / "sub" / "clip.webm", 2);
  write_file(dir() / "sub" / "deeper" / "hidden.png", 3);

  ListingReply reply = run_listing(dir());
  ASSERT_TRUE(reply.result);
  // deeper/hidden.png is two levels down and not listed. Entries sort by file name, not folder, so
  // sub's clip.webm comes before top.txt; the last field is true only for the .webm file.
  std::vector<PickerEntry> expected = {
      {dir() / "sub" / "clip.webm", "clip.webm", 2, true},
      {dir() / "top.txt", "top.txt", 1, false},
  };
  EXPECT_EQ(*reply.result, expected);
}

TEST_F(Listing, SortedByLowerCasedNameKeepingTheWalkOrderOfEqualNames) {
  for (const char* name : {"b.txt", "A.txt", "c.txt", "\xc3\x84.txt", "README.md", "readme.md"}) {
    write_file(dir() / name, 1);
  }
  std::vector<PickerEntry> walked;
  walk_workspace_files(
      dir(), true, [](std::string_view) { return true; }, walked);
  auto walk_pos = [&](std::string_view name) {
    return std::find_if(walked.begin(), walked.end(), [&](auto& e) { return e.name == name; }) -
           walked.begin();
  };
  // README.md and readme.md are equal once lower-cased, so the listing keeps their walk order; the
  // test reads that order from the walk because directory order is not fixed. The name with a
  // non-ASCII first byte sorts after all the ASCII names.
  bool upper_first = walk_pos("README.md") < walk_pos("readme.md");

  std::vector<std::string> names;
  for (const auto& e : list_workspace_files(dir())) names.push_back(e.name);
  std::vector<std::string> expected = {"A.txt",
                                       "b.txt",
                                       "c.txt",
                                       upper_first ? "README.md" : "readme.md",
                                       upper_first ? "readme.md" : "README.md",
                                       "\xc3\x84.txt"};
  EXPECT_EQ(names, expected);
}

TEST_F(Listing, FilterDecidesWhatIsOffered) {
  write_file(dir() / "a.png", 1);
  write_file(dir() / "b.txt", 1);
  std::vector<PickerEntry> entries;
  // The filter sees only the name, so only a.png passes.
  walk_workspace_files(
      dir(), true, [](std::string_view n) { return is_image_file_name(n); }, entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "a.png");
}

TEST_F(Listing, MissingDirectoryIsUnavailable) {
  ListingReply reply = run_listing(dir() / "missing", 5);
  EXPECT_EQ(reply.request, 5u);
  ASSERT_FALSE(reply.result);
  EXPECT_EQ(reply.result.error(), "workspace is unavailable");
}

TEST_F(Listing, UnreadableEntriesAreSkippedQuietly) {
  write_file(dir() / "open.txt", 1);
  write_file(dir() / "locked.txt", 4);
  ::chmod((dir() / "locked.txt").c_str(), 0);  // metadata still readable: listed
  fs::create_directory(dir() / "closed");
  write_file(dir() / "closed" / "inside.txt", 1);
  ::chmod((dir() / "closed").c_str(), 0);  // its files cannot be listed
  fs::path root = dir();
  EXPECT_TRUE(run_unprivileged([root] {
    ListingReply reply = run_listing(root);
    if (!reply.result || reply.result->size() != 2) return false;
    return (*reply.result)[0].name == "locked.txt" && (*reply.result)[0].size == 4 &&
           (*reply.result)[1].name == "open.txt";
  }));
  // And a directory that cannot be opened at all is unavailable.
  ::chmod(root.c_str(), 0);
  EXPECT_TRUE(run_unprivileged([root] {
    ListingReply reply = run_listing(root);
    return !reply.result && reply.result.error() == "workspace is unavailable";
  }));
  ::chmod(root.c_str(), 0755);
}

}  // namespace
