// Attachment contents between members, on a second stream of each revision-2 connection beside
// the sync stream, so a large content never holds a sync message back (the endpoint sends the
// lower stream first, and each stream has its own flow control).
//
// Fetching: for every blob the workspace refers to (the program's list, in its order) that the
// store lacks, one connected member at a time is asked; a member asked for one content at a time
// sends it whole, and the next member is asked when one says it does not send it or goes away.
// What arrives is streamed to a temporary file on a worker thread (bounded: reading stops while
// the worker is behind) and kept under its id only when its SHA-256 is the id. A member that
// sends other bytes, or more than it announced or the reference allows, is disconnected and
// logged once, and not asked for that content again. Contents the store's limits would refuse
// are not fetched; the store's state says why.
//
// Serving: a member's request is answered only for blobs in the program's list (the store is
// shared by every workspace of the account), read piece by piece as the stream drains.
//
// Threads: everything runs on the endpoint's loop thread except set_shared (any thread) and the
// file writes, which run on the transfer's own worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "norra_blobstore/blobstore.hpp"
#include "p2p/endpoint.hpp"
#include "vesk_ui/shared_blob.hpp"

namespace vesk_ui::replicate {

// Test hook: how this program serves, to play a member that misbehaves.
enum class TestServing : std::uint8_t {
  Honest,
  WrongBytes,     // one byte changed in the middle
  ExtraBytes,     // announces and sends more bytes than the content holds
  StallHalfway,   // sends half, then nothing more
};

struct BlobTransferConfig {
  std::shared_ptr<norra::blobstore::BlobStore> store;
  // Any thread: a content arrived or began arriving; the window should look again.
  std::function<void()> wake;
  // Any thread: runs a function on the loop thread.
  std::function<void(std::function<void()>)> post;
  // Loop thread: ends a connection whose member misbehaved.
  std::function<void(std::uint64_t link)> disconnect;
  TestServing test_serving = TestServing::Honest;
};

class BlobTransfer {
 public:
  explicit BlobTransfer(BlobTransferConfig config);
  ~BlobTransfer();
  BlobTransfer(const BlobTransfer&) = delete;
  BlobTransfer& operator=(const BlobTransfer&) = delete;

  // Any thread: the blobs the workspace refers to, the first to fetch first. Schedules a look.
  void set_shared(std::vector<SharedBlob> blobs);
  // Before the endpoint goes: the worker stops and nothing is posted any more; contents not
  // finished are dropped.
  void stop();

  // ---- loop thread ----
  // A connection of revision 2 is up: its blob stream is opened.
  void link_up(p2p::Connection& c, std::uint64_t link, const p2p::PublicKey& key);
  void link_down(std::uint64_t link);
  // Both hellos passed: the two share this workspace. Contents travel only from then on.
  void agreed(std::uint64_t link);
  // The member's blob stream (any stream of the connection past its sync stream).
  void on_readable(p2p::Connection& c, std::uint64_t link, p2p::StreamId stream);
  void on_writable(p2p::Connection& c, std::uint64_t link, p2p::StreamId stream);
  // Asks idle members for what is missing (also called now and then, to ask again members that
  // lacked something).
  void schedule();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk_ui::replicate
