// The storage format: chunks, change chunks and document chunks, with their canonical encodings.
// Works on plain records with integer actor indexes; knows nothing of the op set.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "automerge/encoding.hpp"
#include "automerge/types.hpp"

namespace automerge::storage {

enum Action : std::uint8_t {
  kMakeMap = 0,
  kSet = 1,
  kMakeList = 2,
  kDel = 3,
  kMakeText = 4,
  kInc = 5,
  kMakeTable = 6,
  kMark = 7,
};

// An op id with an actor index into some actor table (a change's local one or a document's).
// counter 0 means "root" for objects and "HEAD" for element keys.
struct RawId {
  std::uint64_t counter = 0;
  std::uint32_t actor = 0;
  friend bool operator==(const RawId&, const RawId&) = default;
};

struct RawKey {
  std::optional<std::string> map_key;  // set for map keys
  RawId elem;                          // otherwise: element id (counter 0 = HEAD)
};

// One op of a change or a document. `preds` in a change, `succ` in a document.
struct RawOp {
  RawId obj;
  RawKey key;
  RawId id;  // documents only (changes number their ops from start_op)
  bool insert = false;
  std::uint8_t action = kSet;
  ScalarValue value = Null{};
  std::vector<RawId> refs;  // pred (change) or succ (document), in op id order
  bool expand = false;
  std::optional<std::string> mark_name;
  // Documents read with runs (see decode_document_rows): characters typed right after this one,
  // a byte each. Character k has the next counter after the one before, of the same actor, and
  // is a one-byte text insert after it, with no successor.
  std::span<const std::uint8_t> more;
};

// A change: actor index 0 is `actors[0]`, the author; the others follow, sorted bytewise.
struct Change {
  std::vector<ChangeHash> deps;  // sorted
  std::vector<ActorId> actors;
  std::uint64_t seq = 0;
  std::uint64_t start_op = 0;
  std::int64_t time = 0;
  std::optional<std::string> message;
  std::vector<RawOp> ops;
  Bytes extra;
};

struct DocChange {
  std::uint32_t actor = 0;
  std::uint64_t seq = 0;
  std::uint64_t max_op = 0;
  std::int64_t time = 0;
  std::optional<std::string> message;
  std::vector<std::uint64_t> deps;  // row indexes, in the order of the deps' hashes
  Bytes extra;
};

struct DocChunk {
  std::vector<ActorId> actors;
  std::vector<ChangeHash> heads;
  std::vector<DocChange> changes;
  std::vector<RawOp> ops;  // document order, deletes not stored
  std::vector<std::uint64_t> heads_index;
  std::size_t op_rows = 0;  // rows of the op columns
  std::size_t op_bytes = 0;  // bytes of the op columns, inflated
};

enum ChunkType : std::uint8_t { kDocument = 0, kChange = 1, kCompressedChange = 2 };

// A chunk split out of a byte sequence; `data` is inflated for compressed changes.
struct Chunk {
  ChunkType type;
  Bytes data;
  std::array<std::uint8_t, 32> hash;  // SHA-256 over type, length and (uncompressed) data
};

// One op as the column writer sees it; pointers must stay valid until finish().
struct OpView {
  RawId obj;
  const std::string* map_key = nullptr;  // null: the element key `elem`
  RawId elem;
  RawId id;  // written for documents only
  bool insert = false;
  std::uint8_t action = kSet;
  // The value; when null, `val_meta` and `val_raw` hold it already encoded (Null by default).
  const ScalarValue* value = nullptr;
  std::uint64_t val_meta = 0;
  std::span<const std::uint8_t> val_raw;  // need only last through add()
  std::span<const RawId> refs;         // pred (change) or succ (document), in op id order
  bool expand = false;
  const std::string* mark_name = nullptr;
};

// Encodes op rows straight into canonical columns, one op at a time.
// The view of a decoded op, pointing into it.
OpView view_of(const RawOp& op);

class OpColumnWriter {
 public:
  struct Column {
    std::uint32_t spec;
    Bytes data;
  };
  // `compress`: a writer of a document chunk compresses its large columns as the chunk stores
  // them when told a group is done (see done()), rather than leaving it all to the end.
  explicit OpColumnWriter(bool document, bool compress = false);
  ~OpColumnWriter();
  OpColumnWriter(const OpColumnWriter&) = delete;
  OpColumnWriter& operator=(const OpColumnWriter&) = delete;
  // The columns fall into groups that separate writers can fill from the same ops at once (a
  // large save does): a writer of some groups reads only the fields of the view they need.
  enum Groups : unsigned {
    kKeyCols = 1,    // key, succ/pred
    kIdCols = 2,     // obj, id, insert, action, expand, mark name
    kValueCols = 4,  // value
    kAllCols = 7,
  };
  // The groups of the object and successor columns: chosen so that each group's writer takes
  // about as long, its compression included (the value column alone is the largest).
  static constexpr unsigned kObjColsGroup = kIdCols, kSuccColsGroup = kKeyCols;
  // Inline: saving calls this once per op.
  template <unsigned G = kAllCols>
  void add(const OpView& op) {
    if constexpr ((G & kObjColsGroup) != 0) {
      if (op.obj.counter == 0) {
        obj_actor.append_null();
        obj_ctr.append_null();
      } else {
        obj_actor.append(op.obj.actor);
        obj_ctr.append(op.obj.counter);
      }
    }
    if constexpr ((G & kKeyCols) != 0) {
      if (op.map_key) {
        key_actor.append_null();
        key_ctr.append_null();
        key_str.append(*op.map_key);
      } else {
        if (op.elem.counter == 0)
          key_actor.append_null();
        else
          key_actor.append(op.elem.actor);
        key_ctr.append(op.elem.counter);
        key_str.append_null();
      }
    }
    if constexpr ((G & kIdCols) != 0) {
      if (document_) {
        id_actor.append(op.id.actor);
        id_ctr.append(op.id.counter);
      }
      insert.append(op.insert);
      action.append(op.action);
      expand.append(op.expand);
      any_expand |= op.expand;
      if (op.mark_name)
        mark_name.append(*op.mark_name);
      else
        mark_name.append_null();
    }
    if constexpr ((G & kValueCols) != 0) {
      if (op.value) {
        std::uint64_t meta = 0;
        enc::encode_value(*op.value, meta, val);
        val_meta.append(meta);
      } else {
        val_meta.append(op.val_meta);
        if (op.val_raw.size() == 1)
          val.push_back(op.val_raw[0]);
        else if (!op.val_raw.empty())
          enc::put_raw(val, op.val_raw);
      }
    }
    if constexpr ((G & kSuccColsGroup) != 0) {
      ref_group.append(op.refs.size());
      for (auto& r : op.refs) {
        ref_actor.append(r.actor);
        ref_ctr.append(r.counter);
      }
    }
  }
  // A stretch of typed characters at once, as add() for each would write them: one-byte string
  // sets without successors, the first as `first` says (its value aside), each next one with
  // the next counter of the same actor and inserted right after the one before; `chars` holds
  // their bytes. A document is mostly such stretches.
  template <unsigned G = kAllCols>
  void add_chars(const OpView& first, std::span<const std::uint8_t> chars) {
    const std::uint64_t n = chars.size();
    if (n == 0) return;
    if constexpr ((G & kObjColsGroup) != 0) {
      if (first.obj.counter == 0) {
        obj_actor.append_null_n(n);
        obj_ctr.append_null_n(n);
      } else {
        obj_actor.append_n(first.obj.actor, n);
        obj_ctr.append_n(first.obj.counter, n);
      }
    }
    if constexpr ((G & kKeyCols) != 0) {
      if (first.elem.counter == 0)
        key_actor.append_null();
      else
        key_actor.append(first.elem.actor);
      key_actor.append_n(first.id.actor, n - 1);
      key_ctr.append(first.elem.counter);
      key_ctr.append_run(first.id.counter, n - 1);
      key_str.append_null_n(n);
    }
    if constexpr ((G & kIdCols) != 0) {
      if (document_) {
        id_actor.append_n(first.id.actor, n);
        id_ctr.append_run(first.id.counter, n);
      }
      insert.append_n(true, n);
      action.append_n(kSet, n);
      expand.append_n(false, n);
      mark_name.append_null_n(n);
    }
    if constexpr ((G & kValueCols) != 0) {
      val_meta.append_n(1 << 4 | 6, n);
      enc::put_raw(val, chars);
    }
    if constexpr ((G & kSuccColsGroup) != 0) ref_group.append_n(0, n);
  }
  // No more ops for the columns of `groups`: with `compress`, the large ones are compressed now,
  // on the thread that wrote them, while other writers may still be filling other groups.
  void done(unsigned groups);
  bool compresses() const { return compress_; }
  // Takes over the columns of `groups` from `other`, which wrote the same ops into them.
  void take(OpColumnWriter& other, unsigned groups);
  // Room for about `rows` ops in the columns that grow with every op (a guess: untouched room
  // costs no memory).
  void reserve(std::size_t rows) {
    key_str.reserve(rows * 2);
    val.reserve(rows * 2);
    obj_ctr.reserve(rows / 2);
    key_ctr.reserve(rows / 2);
    id_ctr.reserve(rows / 2);
    action.reserve(rows / 2);
    val_meta.reserve(rows / 2);
  }
  // The non-empty columns in spec order (compressed ones flagged so in their spec).
  std::vector<Column> finish();
  // Appends the column metadata and data to `out` and starts again empty, keeping the room of
  // every column (a load encodes every change through one writer).
  void write_and_clear(Bytes& out);

 private:
  bool document_;
  bool compress_;
  std::vector<std::uint32_t> compressed_;  // specs of the columns compressed by done()
  enc::RleEncoder<std::uint64_t> obj_actor, obj_ctr, key_actor, id_actor, action, val_meta,
      ref_group, ref_actor;
  enc::DeltaEncoder key_ctr, id_ctr, ref_ctr;
  enc::RleEncoder<std::string_view> key_str, mark_name;
  enc::BoolEncoder insert, expand;
  Bytes val;
  bool any_expand = false;
  // Ends the columns of `groups`; calls f(spec, bytes) for each in spec order, empty ones
  // included. Ending a column again leaves it as it is.
  template <typename F>
  void end_columns(F&& f, unsigned groups = kAllCols);
};

// Splits `bytes` into chunks, checking magic and checksums. Limits guard against bombs.
std::expected<std::vector<Chunk>, std::string> split_chunks(std::span<const std::uint8_t> bytes,
                                                           const LoadLimits& limits = {});

// Wraps `data` into a chunk: magic, checksum, type, length. `hash` receives the full SHA-256.
// wrap_chunk does the same with the SHA-256 already known.
Bytes wrap_chunk(ChunkType type, std::span<const std::uint8_t> data,
                 const std::array<std::uint8_t, 32>& hash);
// The SHA-256 of a chunk of `type` around `data` (a change's hash), without making the chunk.
std::array<std::uint8_t, 32> chunk_hash(ChunkType type, std::span<const std::uint8_t> data);
Bytes make_chunk(ChunkType type, std::span<const std::uint8_t> data,
                 std::array<std::uint8_t, 32>* hash = nullptr);

// Canonical change chunk (header included) and its hash.
Bytes encode_change(const Change& c, ChangeHash* hash);
// The same without the chunk header.
Bytes encode_change_data(const Change& c);
// The same with the ops already written to `ops` (c.ops is not read), into `out` (cleared
// first); `ops` is left empty for the next change.
Bytes encode_change_data(const Change& c, OpColumnWriter& ops);
void encode_change_data(const Change& c, OpColumnWriter& ops, Bytes& out);
std::expected<Change, std::string> decode_change(std::span<const std::uint8_t> data,
                                                 const LoadLimits& limits = {});

// Encodes the change table of a document chunk one change (row) at a time.
class ChangeColumnWriter {
 public:
  // `deps` are row indexes in the order of the deps' hashes. Pointers must outlive finish().
  void add(std::uint32_t actor, std::uint64_t seq, std::uint64_t max_op, std::int64_t time,
           const std::string* message, std::span<const std::uint32_t> deps,
           std::span<const std::uint8_t> extra);
  std::vector<OpColumnWriter::Column> finish();

 private:
  enc::RleEncoder<std::uint64_t> actor_, group_, extra_meta_;
  enc::DeltaEncoder seq_, max_op_, time_, deps_;
  enc::RleEncoder<std::string_view> msg_;
  Bytes extra_;
};

// Canonical document chunk (header included), compressing columns of 256 bytes or more. Actors,
// heads and heads index come from `d`; changes and ops from the writers.
Bytes encode_document_chunk(const DocChunk& d, ChangeColumnWriter& changes, OpColumnWriter& ops);
std::expected<DocChunk, std::string> decode_document(std::span<const std::uint8_t> data,
                                                     const LoadLimits& limits = {});
// The same, one op row at a time: fills `d` but for its ops and calls row(op, index) for each op
// in document order (`op` is reused: move out of it freely). row() returning false stops it
// with the error "stopped". With `runs`, a typed character brings the characters typed right
// after it in `more` (their rows are not given on their own; `more` points into the chunk's
// decoded columns and is valid during the call only).
using DocRowFn = std::function<bool(RawOp&, std::size_t)>;
std::expected<void, std::string> decode_document_rows(std::span<const std::uint8_t> data,
                                                     const LoadLimits& limits, DocChunk& d,
                                                     const DocRowFn& row, bool runs = false);

// Rebuilds the change records of a document chunk (deletes, preds, op assignment) in row
// order. Hashes are left to the caller (encode_change). Moves the ops out of `d`.
std::expected<std::vector<Change>, std::string> document_changes(DocChunk& d);

}  // namespace automerge::storage
