/*
 * Reads and writes the chunked binary format. split_chunks checks each chunk's magic bytes and
 * checksum and inflates compressed change chunks. Change and document chunks are parsed into
 * column metadata and column data, and decode_op_rows then walks one cursor per column, row by
 * row, into RawOps; large documents are decoded on a helper thread while the caller takes the
 * rows. Writing gathers ops in OpColumnWriter and changes in ChangeColumnWriter, compresses large
 * columns, and frames the result behind a header whose checksum is the first four bytes of a
 * SHA-256. document_changes rebuilds per-change ops, including deletes that exist only as
 * successors. LoadLimits bound memory and row counts throughout.
 */
#include "automerge/storage.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "automerge/encoding.hpp"
#include "automerge/id_map.hpp"

namespace automerge::storage {

namespace {

using enc::Reader;
using std::unexpected;

// Every chunk starts with these four bytes: split_chunks rejects input that does not, and the
// writers put them first.
constexpr std::uint8_t kMagic[4] = {0x85, 0x6f, 0x4a, 0x83};
// Raw DEFLATE cannot expand data more than 1032 times; anything claiming more is not DEFLATE
// output of real data.
constexpr std::size_t kMaxInflateRatio = 1040;
// Added to the ratio bound so that a tiny compressed input still gets room.
constexpr std::size_t kInflateSlack = 64 * 1024;
// The least memory a decoded row takes (its ids and flags), for the budget check.
constexpr std::size_t kRowBytes = 32;

// Rows a chunk may claim: proportional to its data and within the memory budget.
std::size_t row_limit(std::size_t bytes, const LoadLimits& l) {
  // A rows_per_byte of 0 counts as 1. For example, 4 rows per byte and 1000 bytes give 8096 rows,
  // then capped at max_memory / 32, which is 32768 for 1 MiB. An overflowing product saturates at
  // SIZE_MAX.
  std::size_t per = std::max<std::size_t>(l.rows_per_byte, 1);
  std::size_t by_data = bytes > (SIZE_MAX - 4096) / per ? SIZE_MAX : per * bytes + 4096;
  return std::min(by_data, l.max_memory / kRowBytes);
}

// What one compressed column or chunk may inflate to, given what was inflated before.
std::size_t inflate_limit(std::size_t compressed, std::size_t inflated, const LoadLimits& l) {
  // The multiply-and-add is guarded, so a huge input saturates instead of wrapping. For example,
  // 100 bytes allow 169536; with a 1 MiB budget and 1000000 bytes already inflated, the budget
  // allows only 48576.
  std::size_t by_ratio = compressed > SIZE_MAX / kMaxInflateRatio - kInflateSlack
                             ? SIZE_MAX
                             : compressed * kMaxInflateRatio + kInflateSlack;
  std::size_t by_budget = l.max_memory > inflated ? l.max_memory - inflated : 0;
  return std::min(by_ratio, by_budget);
}
// Columns shorter than this stay uncompressed, both in OpColumnWriter::done and in
// encode_document_chunk.
constexpr std::size_t kDeflateMin = 256;
// Compressed columns of this many bytes in all are inflated on up to kInflateThreads threads.
constexpr std::size_t kParallelInflate = std::size_t{64} << 10;
constexpr std::size_t kInflateThreads = 8;

// Runs work() on `n` threads, this one among them, and returns when all are done. Fewer when no
// more threads are to be had: work() must share out what is to be done among those that run it.
template <typename Work>
void run_shared(std::size_t n, Work&& work) {
  if (n <= 1) {  // (asking for the number of cores reads a file)
    work();
    return;
  }
  std::vector<std::thread> helpers;
  // hardware_concurrency may report 0, so at least one thread is kept.
  n = std::min<std::size_t>(n, std::max(1u, std::thread::hardware_concurrency()));
  try {
    // std::ref hands each thread the same callable instead of a copy of it.
    for (std::size_t t = 1; t < n; ++t) helpers.emplace_back(std::ref(work));
  } catch (const std::system_error&) {
    // No more threads to be had: those started and this one share the work.
  }
  // The calling thread works as well, then waits for every helper that did start.
  work();
  for (auto& t : helpers) t.join();
}
// Columns holding this many bytes in all are compressed on up to kDeflateThreads threads.
constexpr std::size_t kParallelDeflate = std::size_t{1} << 20;
// Used by encode_document_chunk, and only when the columns reach kParallelDeflate.
constexpr std::size_t kDeflateThreads = 4;
// Documents of this many op rows are decoded on a helper thread while the rows are taken.
constexpr std::size_t kPipelinedRows = std::size_t{1} << 16;

// Column specs (id << 4 | type).
enum : std::uint32_t {
  kObjActor = 1,
  kObjCtr = 2,
  kKeyActor = 17,
  kKeyCtr = 19,
  kKeyStr = 21,
  kIdActor = 33,
  kIdCtr = 35,
  kInsert = 52,
  kAction = 66,
  kValMeta = 86,
  kVal = 87,
  // The pred and succ columns sit at fixed offsets from their group spec (+1 actor, +3 counter);
  // decode_op_rows and end_columns build those specs as g + 1 and g + 3.
  kPredGroup = 112,
  kPredActor = 113,
  kPredCtr = 115,
  kSuccGroup = 128,
  kSuccActor = 129,
  kSuccCtr = 131,
  kExpand = 148,
  kMarkName = 165,
  // change table of a document
  kChActor = 1,
  kChSeq = 3,
  kChMaxOp = 19,
  kChTime = 35,
  kChMessage = 53,
  kChDepsGroup = 64,
  kChDepsIdx = 67,
  kChExtraMeta = 86,
  kChExtra = 87,
};

using ColumnOut = OpColumnWriter::Column;

// An empty column is left out; readers take an absent column as an empty span.
void add_col(std::vector<ColumnOut>& cols, std::uint32_t spec, Bytes data) {
  if (!data.empty()) cols.push_back({spec, std::move(data)});
}

// Writes the count, then a spec and length per column. The data follows elsewhere, in the same
// order.
void write_meta(Bytes& out, const std::vector<ColumnOut>& cols) {
  enc::put_uleb(out, cols.size());
  for (auto& c : cols) {
    enc::put_uleb(out, c.spec);
    enc::put_uleb(out, c.data.size());
  }
}

struct ColumnMeta {
  std::uint32_t spec;
  std::uint64_t len;
};

// Each entry needs at least two bytes, so a count above the remaining bytes cannot be right.
// Rejecting it up front stops the loop before it runs away.
std::vector<ColumnMeta> read_meta(Reader& r) {
  std::vector<ColumnMeta> cols;
  std::uint64_t n = r.uleb();
  if (n > r.remaining()) {
    r.fail("column count exceeds the data");
    return cols;
  }
  for (std::uint64_t i = 0; i < n && r.ok(); ++i) {
    std::uint64_t spec = r.uleb();
    std::uint64_t len = r.uleb();
    if (spec > 0xffffffffu) r.fail("column spec out of range");
    // Bit 8 is masked off, so a compressed and a plain copy of one column count as a repeat. For
    // example, spec 87 followed by 95 (87 | 8) fails. Specs must strictly increase.
    if (!cols.empty() && (spec & ~8u) <= (cols.back().spec & ~8u))
      r.fail("columns out of order or repeated");
    // Entries are pushed even after a failure; callers check r.ok() before using them.
    cols.push_back({static_cast<std::uint32_t>(spec), len});
  }
  return cols;
}

// Column data keyed by spec with the deflate bit masked out.
using Columns = std::map<std::uint32_t, Bytes>;

// Plain columns are copied as they are. Columns with bit 8 set are collected and inflated.
// `inflated` is a running total that the caller carries across calls, so a document's change
// columns and op columns share one budget.
std::expected<Columns, std::string> read_columns(Reader& r, const std::vector<ColumnMeta>& meta,
                                                 bool allow_deflate, std::size_t& inflated,
                                                 const LoadLimits& limits) {
  Columns out;
  struct Packed {
    std::uint32_t spec;
    std::span<const std::uint8_t> raw;
    std::expected<std::size_t, std::string> size = 0;
    std::expected<void, std::string> done;
  };
  std::vector<Packed> packed;
  std::size_t packed_bytes = 0;
  for (auto& m : meta) {
    auto raw = r.take(m.len);
    if (!r.ok()) return unexpected("column data truncated: " + r.error());
    if (m.spec & 8) {
      // A change chunk may carry only plain columns.
      if (!allow_deflate) return unexpected("compressed column in a change chunk");
      packed.push_back(Packed{m.spec, raw, 0, {}});
      packed_bytes += raw.size();
    } else {
      out[m.spec] = Bytes(raw.begin(), raw.end());
    }
  }
  // Each column's length is found first, then each is inflated straight into its place: a large
  // document's columns on several threads at once. Nothing is allocated until every length is
  // known to fit the limits, taken in column order as if inflated one after the other.
  auto on_each = [&](auto&& f) {
    // Each thread claims the next unclaimed column with fetch_add, so no column is handled twice.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < packed.size();) f(packed[i]);
    };
    // Threads are used only when the compressed bytes total at least 64 KiB, and never more than
    // one per column or kInflateThreads.
    run_shared(packed_bytes >= kParallelInflate ? std::min(packed.size(), kInflateThreads) : 1,
               work);
  };
  on_each([&](Packed& p) {
    p.size = enc::inflated_size(p.raw, inflate_limit(p.raw.size(), 0, limits));
  });
  // Sizes are checked here in column order on one thread, so the column reported is always the
  // first one that fails, whatever the threads' timing.
  for (auto& p : packed) {
    if (!p.size) return unexpected("column " + std::to_string(p.spec) + ": " + p.size.error());
    if (*p.size > inflate_limit(p.raw.size(), inflated, limits))
      return unexpected("column " + std::to_string(p.spec) + ": compressed data inflates too far");
    inflated += *p.size;
    // Every map node is made here, before the second pass starts, so while the threads run the map
    // is only searched.
    out[p.spec & ~8u];  // its place, filled below (each thread then touches only its own)
  }
  on_each([&](Packed& p) {
    Bytes& to = out.find(p.spec & ~8u)->second;
    // The column is sized to the exact length found in the first pass; inflate_into then fills it.
    to.resize(*p.size);
    p.done = enc::inflate_into(p.raw, to);
  });
  for (auto& p : packed)
    if (!p.done) return unexpected("column " + std::to_string(p.spec) + ": " + p.done.error());
  return out;
}

// An absent column reads as an empty span.
std::span<const std::uint8_t> col(const Columns& c, std::uint32_t spec) {
  auto it = c.find(spec);
  if (it == c.end()) return {};
  return it->second;
}

template <typename T>
bool fill_to(std::vector<std::optional<T>>& v, std::size_t n) {
  if (v.empty()) v.resize(n);
  return v.size() == n;
}

std::string count_error(const char* what) {
  return std::string("inconsistent columns: ") + what + " has the wrong number of rows";
}

// Shared decoding of the op columns of either chunk kind.
struct OpColumns {
  std::vector<std::optional<std::uint64_t>> obj_actor, obj_ctr, key_actor, action, ref_group,
      ref_actor;
  std::vector<std::optional<std::int64_t>> key_ctr, ref_ctr;
  std::vector<std::optional<std::string>> key_str, mark_name;
  std::vector<bool> insert, expand;
  std::vector<std::optional<std::uint64_t>> val_meta;
  std::span<const std::uint8_t> val;
};

// Moves the decoded vector into place, or passes its error up.
template <typename T>
std::expected<void, std::string> assign(std::vector<T>& dst,
                                        std::expected<std::vector<T>, std::string> src) {
  if (!src) return unexpected(src.error());
  dst = std::move(*src);
  return {};
}

// Returns early from the enclosing function with the error of any expected that failed.
#define AM_TRY(expr)                        \
  do {                                      \
    auto _r = (expr);                       \
    if (!_r) return unexpected(_r.error()); \
  } while (0)

// Decodes `rows` op rows, each into the op that slot(i) gives (null: stop), then calls row(op, i)
// with it. Every field of the op is written, so one op may serve every row (its fields may be
// moved out meanwhile). Documents also carry each op's id. row() returning false, or slot()
// null, stops the decoding with the error "stopped".
// With `runs` (documents only), a typed character whose next rows continue it (see RawOp::more)
// takes them along: one row() for the stretch.
template <typename Slot, typename Row>
std::expected<void, std::string> decode_op_rows(const Columns& c, std::size_t rows, bool document,
                                                bool runs, std::size_t nactors,
                                                const LoadLimits& limits, Slot&& slot, Row&& row) {
  // The limit on pred/succ entries comes from the total bytes of all columns, so a few bytes
  // cannot claim millions of refs.
  std::size_t total = 0;
  for (auto& [spec, data] : c) total += data.size();
  const std::size_t max_refs = row_limit(total, limits);
  enc::RleCursor<std::uint64_t> obj_actor(col(c, kObjActor)), obj_ctr(col(c, kObjCtr)),
      key_actor(col(c, kKeyActor)), action(col(c, kAction)), val_meta(col(c, kValMeta));
  enc::DeltaCursor key_ctr(col(c, kKeyCtr));
  enc::RleCursor<std::string> key_str(col(c, kKeyStr)), mark_name(col(c, kMarkName));
  enc::BoolCursor insert(col(c, kInsert)), expand(col(c, kExpand));
  // Documents store successors and change chunks store predecessors, at matching offsets.
  std::uint32_t g = document ? kSuccGroup : kPredGroup;
  enc::RleCursor<std::uint64_t> ref_group(col(c, g)), ref_actor(col(c, g + 1));
  enc::DeltaCursor ref_ctr(col(c, g + 3));
  // Change chunks have no id columns; empty spans are passed so that these cursors exist but read
  // nothing.
  enc::RleCursor<std::uint64_t> id_actor(document ? col(c, kIdActor)
                                                  : std::span<const std::uint8_t>{});
  enc::DeltaCursor id_ctr(document ? col(c, kIdCtr) : std::span<const std::uint8_t>{});
  // An actor must be present and index into the actor table.
  auto actor_of = [&](std::optional<std::uint64_t> a, std::uint32_t& out) -> bool {
    if (!a || *a >= nactors) return false;
    out = static_cast<std::uint32_t>(*a);
    return true;
  };
  auto bad_data = [](const char* what, const std::string& why) {
    return unexpected(std::string("bad ") + what + " column: " + why);
  };
  enc::Reader vr(col(c, kVal));
  std::uint64_t nrefs = 0;
  std::optional<std::uint64_t> oa, oc, ka, act, meta, grp, ra, rc, kc, ia, ic;
  for (std::size_t i = 0; i < rows; ++i) {
    RawOp* into = slot(i);
    if (!into) return unexpected("stopped");
    RawOp& op = *into;
    // Reset on every row, because one op may be reused for every row.
    op.more = {};
    if (!obj_actor.next(oa) || !obj_ctr.next(oc))
      return bad_data("obj", obj_actor.error() + obj_ctr.error());
    if (!key_actor.next(ka) || !key_ctr.next(kc) || !key_str.next(op.key.map_key))
      return bad_data("key", key_actor.error() + key_ctr.error() + key_str.error());
    if (!insert.next(op.insert) || !expand.next(op.expand))
      return bad_data("flag", insert.error() + expand.error());
    if (!action.next(act) || !val_meta.next(meta) || !ref_group.next(grp) ||
        !mark_name.next(op.mark_name))
      return bad_data("op",
                      action.error() + val_meta.error() + ref_group.error() + mark_name.error());
    // A counter needs a nonzero value and a valid actor; an actor without a counter is rejected.
    // Both absent leaves the zeroed id.
    op.obj = RawId{};
    if (oc) {
      op.obj.counter = *oc;
      if (op.obj.counter == 0 || !actor_of(oa, op.obj.actor))
        return unexpected("op " + std::to_string(i) + " has a bad object id");
    } else if (oa) {
      return unexpected("op " + std::to_string(i) + " has a bad object id");
    }
    op.key.elem = RawId{};
    // The key and mark name columns are read straight into the row.
    if (op.key.map_key) {
      if (!enc::valid_utf8(*op.key.map_key)) return unexpected("map key is not valid UTF-8");
    } else if (kc) {
      // An element counter of 0 must come with no actor. Any other counter needs a valid actor.
      op.key.elem.counter = *kc;
      if (op.key.elem.counter == 0) {
        if (ka) return unexpected("op " + std::to_string(i) + " has a bad key");
      } else if (!actor_of(ka, op.key.elem.actor)) {
        return unexpected("op " + std::to_string(i) + " has a bad key");
      }
    } else {
      return unexpected("op " + std::to_string(i) + " has no key");
    }
    // Actions above kMark are rejected before the narrowing cast.
    if (!act || *act > kMark)
      return unexpected("op " + std::to_string(i) + " has an unknown action");
    op.action = static_cast<std::uint8_t>(*act);
    // The low four bits give the value's type and the rest its byte length. For example, metadata
    // 0x36 means a 3-byte string.
    if (const std::uint64_t m = meta.value_or(0); (m & 15) == 6) {
      // A string, the commonest value (every typed character): into the row's own string.
      auto bytes = vr.take(m >> 4);
      if (!vr.ok()) return unexpected("value column shorter than its metadata says");
      const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (!enc::valid_utf8(s)) return unexpected("string value is not valid UTF-8");
      // A reused op that already holds a string keeps its buffer and only reassigns the text.
      if (auto* held = std::get_if<std::string>(&op.value))
        held->assign(s);
      else
        op.value.emplace<std::string>(s);
    } else {
      auto v = enc::decode_value(m, vr);
      if (!v) return unexpected(v.error());
      op.value = std::move(*v);
    }
    std::uint64_t n = grp.value_or(0);
    // Checking n alone first keeps nrefs + n from wrapping: both are then at most max_refs, which
    // is no more than max_memory / 32.
    if (n > max_refs || nrefs + n > max_refs) return unexpected("too many pred/succ entries");
    nrefs += n;
    // Resized rather than appended to, because a reused op may still hold earlier refs.
    op.refs.resize(n);
    for (std::uint64_t k = 0; k < n; ++k) {
      if (!ref_actor.next(ra) || !ref_ctr.next(rc))
        return bad_data("pred/succ", ref_actor.error() + ref_ctr.error());
      if (!rc || *rc == 0 || !actor_of(ra, op.refs[k].actor))
        return unexpected("op " + std::to_string(i) + " has a bad pred/succ id");
      op.refs[k].counter = *rc;
    }
    op.id = RawId{};
    if (document) {
      if (!id_actor.next(ia) || !id_ctr.next(ic))
        return unexpected("bad document chunk: " + id_actor.error() + id_ctr.error());
      // An op id needs a valid actor and a counter from 1 up to but not including 2^32.
      if (!ia || *ia >= nactors || !ic || *ic == 0 || *ic >= (std::uint64_t{1} << 32))
        return unexpected("bad document chunk: op " + std::to_string(i) + " has a bad id");
      op.id = RawId{*ic, static_cast<std::uint32_t>(*ia)};
      // A typed character: one-byte text inserted after the actor's previous op. The rows that
      // repeat every column of it but the ids and the value, whose ids and keys each step by one
      // and whose values are one ASCII byte, are characters typed after it.
      if (runs && op.insert && op.action == kSet && meta == std::uint64_t{(1 << 4) | 6} &&
          n == 0 && !op.expand && !op.mark_name && !op.key.map_key && ka &&
          op.key.elem.actor == op.id.actor && op.key.elem.counter + 1 == op.id.counter) {
        // The stretch is bounded by the rows left and by counters staying below 2^32. For example,
        // at i 10 of 100 rows, at most 89 rows can follow.
        std::uint64_t k = std::min<std::uint64_t>(rows - i - 1, (std::uint64_t{1} << 32) - 1 - *ic);
        // Each cursor reports how far ahead its rows keep the current pattern; the stretch is the
        // shortest of these counts.
        for (std::uint64_t ahead :
             {obj_actor.same_ahead(), obj_ctr.same_ahead(), key_actor.same_ahead(),
              key_str.same_ahead(), insert.same_ahead(), expand.same_ahead(), action.same_ahead(),
              val_meta.same_ahead(), ref_group.same_ahead(), mark_name.same_ahead(),
              id_actor.same_ahead(), key_ctr.steps_ahead(), id_ctr.steps_ahead()})
          k = std::min(k, ahead);
        const auto rest = vr.rest();
        // Each row in the stretch has a one-byte value, so the rows are also capped by the value
        // bytes left. Only leading bytes below 0x80 count: with the bytes 'b', 'c', 0xC3 and k 3,
        // ascii is 2.
        k = std::min<std::uint64_t>(k, rest.size());
        std::uint64_t ascii = 0;
        while (ascii < k && rest[ascii] < 0x80) ++ascii;
        if (ascii) {
          // op.more holds the stretch's value bytes. Every cursor skips the same number of rows,
          // so the next read is the row after the stretch.
          op.more = vr.take(ascii);
          for (auto* cur :
               {&obj_actor, &obj_ctr, &key_actor, &action, &val_meta, &ref_group, &id_actor})
            cur->skip(ascii);
          key_str.skip(ascii);
          mark_name.skip(ascii);
          insert.skip(ascii);
          expand.skip(ascii);
          key_ctr.step(ascii);
          id_ctr.step(ascii);
        }
      }
    }
    if (!row(op, i)) return unexpected("stopped");
    // Together with the loop's ++i, this moves past every row that op.more took along.
    i += op.more.size();
  }
  // Once all rows are read, every column must be exhausted; otherwise the columns disagree on the
  // number of rows.
  if (!obj_actor.ok_end() || !obj_ctr.ok_end()) return unexpected(count_error("obj"));
  if (!key_actor.ok_end() || !key_ctr.ok_end() || !key_str.ok_end())
    return unexpected(count_error("key"));
  if (!insert.ok_end()) return unexpected(count_error("insert"));
  if (!expand.ok_end()) return unexpected(count_error("expand"));
  if (!action.ok_end()) return unexpected(count_error("action"));
  if (!val_meta.ok_end()) return unexpected(count_error("value metadata"));
  if (!ref_group.ok_end()) return unexpected(count_error("pred/succ group"));
  if (!ref_actor.ok_end() || !ref_ctr.ok_end()) return unexpected(count_error("pred/succ"));
  if (!mark_name.ok_end()) return unexpected(count_error("mark name"));
  // Every value byte must be used by some row's metadata.
  if (!vr.done()) return unexpected("value column longer than its metadata says");
  if (document && (!id_actor.ok_end() || !id_ctr.ok_end()))
    return unexpected(count_error("op id"));
  return {};
}

// The same with one op for every row.
template <typename Row>
std::expected<void, std::string> decode_op_rows(const Columns& c, std::size_t rows, bool document,
                                                bool runs, std::size_t nactors,
                                                const LoadLimits& limits, Row&& row) {
  // Every row is decoded into this one op, so row() must move out whatever it keeps before
  // returning.
  RawOp op;
  return decode_op_rows(c, rows, document, runs, nactors, limits,
                        [&](std::size_t) { return &op; }, row);
}

// Rows of a large document are decoded on a helper thread while the caller's row() takes them
// on this one, a batch at a time. row() sees the same rows in the same order as
// decode_op_rows would give them, and the result is the same: "stopped" when row() refused one,
// else the decoding's own outcome.
std::expected<void, std::string> decode_doc_rows_pipelined(const Columns& c, std::size_t rows,
                                                           bool runs, std::size_t nactors,
                                                           const LoadLimits& limits,
                                                           const DocRowFn& row) {
  // At most four batches of 2048 rows are outstanding, so no more than 8192 decoded rows are held
  // at once however large the document is.
  constexpr std::size_t kBatch = 2048, kBatches = 4;
  struct Batch {
    // The ops are allocated once and reused, so their strings and ref vectors keep their capacity
    // from batch to batch.
    std::vector<RawOp> ops = std::vector<RawOp>(kBatch);
    std::size_t n = 0;
  };
  std::array<Batch, kBatches> ring;
  std::mutex m;
  std::condition_variable cv;
  // Both count batches ever, not ring slots: the slot is the count modulo kBatches, and their
  // difference is the number of batches filled but not yet taken.
  std::size_t produced = 0, consumed = 0;  // batches
  bool done = false, stop = false;
  std::expected<void, std::string> decoded;
  std::exception_ptr failed;
  auto produce = [&] {
    try {
      Batch* b = nullptr;
      // Publishes the current batch under the lock and clears `b`, so the next row claims a fresh
      // slot.
      auto hand_over = [&] {
        std::lock_guard lk(m);
        ++produced;
        b = nullptr;
        cv.notify_all();
      };
      // Each row is decoded into its place in a batch (a row the consumer used before).
      auto into = [&](std::size_t) -> RawOp* {
        if (!b) {
          std::unique_lock lk(m);
          // Waits until a slot is free (fewer than kBatches outstanding) or until the consumer
          // asks to stop.
          cv.wait(lk, [&] { return produced - consumed < kBatches || stop; });
          // A null slot makes decode_op_rows return "stopped". That result is never used, because
          // the consumer has either refused a row or thrown.
          if (stop) return nullptr;
          b = &ring[produced % kBatches];
          b->n = 0;
        }
        return &b->ops[b->n];
      };
      auto r = decode_op_rows(c, rows, true, runs, nactors, limits, into, [&](RawOp&, std::size_t) {
        // The index decode_op_rows passes is ignored; the consumer recounts it from each op's
        // `more`.
        if (++b->n == kBatch) hand_over();
        return true;
      });
      // A partly filled last batch is handed over as well.
      if (b) hand_over();
      std::lock_guard lk(m);
      decoded = std::move(r);
    } catch (...) {
      std::lock_guard lk(m);
      failed = std::current_exception();
    }
    std::lock_guard lk(m);
    // Set on every path, so a consumer waiting for batches always wakes.
    done = true;
    cv.notify_all();
  };
  std::thread helper;
  try {
    helper = std::thread(produce);
  } catch (const std::system_error&) {
    // Without a thread, the rows are decoded inline with the same row().
    return decode_op_rows(c, rows, true, runs, nactors, limits, row);  // no thread to be had
  }
  // Stops a producer that is waiting for a slot, then joins it. This must run before returning,
  // because the producer refers to this function's locals.
  auto halt = [&] {
    {
      std::lock_guard lk(m);
      stop = true;
      cv.notify_all();
    }
    helper.join();
  };
  bool refused = false;
  std::size_t index = 0;
  try {
    for (;;) {
      Batch* b;
      {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return consumed < produced || done; });
        // Done, with every produced batch taken: the loop ends.
        if (consumed == produced) break;
        b = &ring[consumed % kBatches];
      }
      // row() runs without the lock, so the producer fills other slots meanwhile. This slot is not
      // reused until `consumed` moves past it.
      for (std::size_t k = 0; k < b->n && !refused; ++k) {
        refused = !row(b->ops[k], index);
        // Moves forward by the rows a typed run took along, matching decode_op_rows's own index.
        index += 1 + b->ops[k].more.size();
      }
      // A refused row leaves its batch unreleased; halt() below stops the producer.
      if (refused) break;
      std::lock_guard lk(m);
      ++consumed;
      cv.notify_all();
    }
  } catch (...) {
    halt();
    throw;
  }
  halt();
  // The producer's exception comes before a refusal or the decoding's result.
  if (failed) std::rethrow_exception(failed);
  if (refused) return unexpected("stopped");
  return decoded;
}

// Each row gets its own op in a vector sized up front, so nothing is moved out between rows.
std::expected<std::vector<RawOp>, std::string> decode_ops(const Columns& c, std::size_t rows,
                                                          bool document, std::size_t nactors,
                                                          const LoadLimits& limits) {
  std::vector<RawOp> ops(rows);
  auto r = decode_op_rows(
      c, rows, document, false, nactors, limits, [&](std::size_t i) { return &ops[i]; },
      [](RawOp&, std::size_t) { return true; });
  if (!r) return unexpected(r.error());
  return ops;
}

// Read back by read_actors through Reader::bytes.
void put_actor(Bytes& out, const ActorId& a) {
  enc::put_bytes(out, a.bytes());
}

std::vector<ActorId> read_actors(Reader& r) {
  std::vector<ActorId> out;
  std::uint64_t n = r.uleb();
  // Each actor takes at least one byte, so a larger count cannot fit the data.
  if (n > r.remaining()) {
    r.fail("actor count exceeds the data");
    return out;
  }
  for (std::uint64_t i = 0; i < n && r.ok(); ++i) {
    auto b = r.bytes();
    out.emplace_back(Bytes(b.begin(), b.end()));
  }
  return out;
}

std::vector<ChangeHash> read_hashes(Reader& r) {
  std::vector<ChangeHash> out;
  std::uint64_t n = r.uleb();
  // Each hash takes 32 bytes.
  if (n > r.remaining() / 32) {
    r.fail("hash count exceeds the data");
    return out;
  }
  for (std::uint64_t i = 0; i < n && r.ok(); ++i) {
    auto b = r.take(32);
    ChangeHash h;
    // On a short read the hash stays default and is still pushed; callers check r.ok() before
    // using the list.
    if (r.ok()) std::memcpy(h.bytes.data(), b.data(), 32);
    out.push_back(h);
  }
  return out;
}

}  // namespace

OpColumnWriter::OpColumnWriter(bool document, bool compress)
    : document_(document), compress_(compress) {}
OpColumnWriter::~OpColumnWriter() = default;

// Compresses, in place, each column of at least kDeflateMin bytes that is not yet compressed.
// compressed_ records the specs so that a second call skips them, and finish() sets bit 8 on them.
void OpColumnWriter::done(unsigned groups) {
  if (!compress_) return;
  enc::Deflater deflate;
  end_columns(
      [&](std::uint32_t spec, Bytes& data) {
        if (data.size() < kDeflateMin ||
            std::find(compressed_.begin(), compressed_.end(), spec) != compressed_.end())
          return;
        data = deflate(data);
        compressed_.push_back(spec);
      },
      groups);
}

// Moves in only the column groups selected by `groups`. o's compressed specs are added to this
// writer's list so that finish() still marks them.
void OpColumnWriter::take(OpColumnWriter& o, unsigned groups) {
  // `o` compressed only what it wrote.
  compressed_.insert(compressed_.end(), o.compressed_.begin(), o.compressed_.end());
  if (groups & kObjColsGroup) {
    obj_actor = std::move(o.obj_actor);
    obj_ctr = std::move(o.obj_ctr);
  }
  if (groups & kKeyCols) {
    key_actor = std::move(o.key_actor);
    key_ctr = std::move(o.key_ctr);
    key_str = std::move(o.key_str);
  }
  if (groups & kIdCols) {
    id_actor = std::move(o.id_actor);
    id_ctr = std::move(o.id_ctr);
    insert = std::move(o.insert);
    action = std::move(o.action);
    expand = std::move(o.expand);
    any_expand = o.any_expand;
    mark_name = std::move(o.mark_name);
  }
  if (groups & kValueCols) {
    val_meta = std::move(o.val_meta);
    val = std::move(o.val);
  }
  if (groups & kSuccColsGroup) {
    ref_group = std::move(o.ref_group);
    ref_actor = std::move(o.ref_actor);
    ref_ctr = std::move(o.ref_ctr);
  }
}

// Visits the columns in ascending spec order, the order that read_meta demands of a reader.
template <typename F>
void OpColumnWriter::end_columns(F&& f, unsigned groups) {
  const bool keys = groups & kKeyCols, ids = groups & kIdCols, values = groups & kValueCols;
  if (groups & kObjColsGroup) {
    f(kObjActor, obj_actor.end());
    f(kObjCtr, obj_ctr.end());
  }
  if (keys) {
    f(kKeyActor, key_actor.end());
    f(kKeyCtr, key_ctr.end());
    f(kKeyStr, key_str.end());
  }
  if (ids) {
    if (document_) {
      f(kIdActor, id_actor.end());
      f(kIdCtr, id_ctr.end());
    }
    f(kInsert, insert.end());
    f(kAction, action.end());
  }
  if (values) {
    f(kValMeta, val_meta.end());
    f(kVal, val);
  }
  if (groups & kSuccColsGroup) {
    std::uint32_t g = document_ ? kSuccGroup : kPredGroup;
    f(g, ref_group.end());
    f(g + 1, ref_actor.end());
    f(g + 3, ref_ctr.end());
  }
  if (ids) {
    // The expand column is written only when some op expands.
    static Bytes kNone;  // never written to: only non-empty columns are taken
    Bytes& ex = expand.end();
    f(kExpand, any_expand ? ex : kNone);
    f(kMarkName, mark_name.end());
  }
}

// Empty columns are dropped and compressed ones get bit 8. compressed_ is cleared so the writer
// can be used again.
std::vector<OpColumnWriter::Column> OpColumnWriter::finish() {
  std::vector<Column> cols;
  end_columns([&](std::uint32_t spec, Bytes& data) {
    if (data.empty()) return;
    const bool z = std::find(compressed_.begin(), compressed_.end(), spec) != compressed_.end();
    cols.push_back({z ? spec | 8 : spec, std::move(data)});
  });
  compressed_.clear();
  return cols;
}

void OpColumnWriter::write_and_clear(Bytes& out) {
  std::array<std::pair<std::uint32_t, const Bytes*>, 20> cols;
  std::size_t n = 0;
  end_columns([&](std::uint32_t spec, Bytes& data) {
    if (!data.empty()) cols[n++] = {spec, &data};
  });
  // Writes the metadata and then the data in the same order, then clears every encoder so the
  // writer can take the next change.
  enc::put_uleb(out, n);
  for (std::size_t i = 0; i < n; ++i) {
    enc::put_uleb(out, cols[i].first);
    enc::put_uleb(out, cols[i].second->size());
  }
  for (std::size_t i = 0; i < n; ++i) enc::put_raw(out, *cols[i].second);
  for (auto* e : {&obj_actor, &obj_ctr, &key_actor, &id_actor, &action, &val_meta, &ref_group,
                  &ref_actor})
    e->clear();
  for (auto* e : {&key_ctr, &id_ctr, &ref_ctr}) e->clear();
  key_str.clear();
  mark_name.clear();
  insert.clear();
  expand.clear();
  val.clear();
  any_expand = false;
}

// The view points into `op`, so it is valid only while `op` lives unchanged.
OpView view_of(const RawOp& op) {
  OpView v;
  v.obj = op.obj;
  if (op.key.map_key) v.map_key = &*op.key.map_key;
  v.elem = op.key.elem;
  v.id = op.id;
  v.insert = op.insert;
  v.action = op.action;
  v.value = &op.value;
  v.refs = op.refs;
  v.expand = op.expand;
  if (op.mark_name) v.mark_name = &*op.mark_name;
  return v;
}

namespace {
// type byte and uLEB length, as the checksum covers them; returns the bytes used.
std::size_t chunk_header(ChunkType type, std::size_t len, std::uint8_t (&out)[11]) {
  // The type byte is followed by the length as a uLEB. For example, 300 is written as 0xAC 0x02.
  // Eleven bytes cover the type and any 64-bit length.
  std::size_t n = 0;
  out[n++] = type;
  do {
    std::uint8_t b = len & 0x7f;
    len >>= 7;
    out[n++] = len ? b | 0x80 : b;
  } while (len);
  return n;
}
}  // namespace

// Lays out the magic bytes, the first four bytes of the hash, the header, and the data.
Bytes wrap_chunk(ChunkType type, std::span<const std::uint8_t> data,
                 const std::array<std::uint8_t, 32>& hash) {
  std::uint8_t header[11];
  const std::size_t hn = chunk_header(type, data.size(), header);
  // Sized once and filled by pointer: the chunk of a large document is copied exactly once.
  // (No size near the address space's: the total cannot wrap.)
  if (data.size() > PTRDIFF_MAX / 2) throw std::length_error("chunk too large");
  Bytes out(8 + hn + data.size());
  std::uint8_t* p = out.data();
  std::memcpy(p, kMagic, 4);
  std::memcpy(p + 4, hash.data(), 4);
  std::memcpy(p + 8, header, hn);
  if (!data.empty()) std::memcpy(p + 8 + hn, data.data(), data.size());
  return out;
}

// The hash covers the type and length header and the data, not the magic or the checksum.
std::array<std::uint8_t, 32> chunk_hash(ChunkType type, std::span<const std::uint8_t> data) {
  std::uint8_t header[11];
  const std::size_t hn = chunk_header(type, data.size(), header);
  return enc::sha256(std::span<const std::uint8_t>(header, hn), data);
}

Bytes make_chunk(ChunkType type, std::span<const std::uint8_t> data,
                 std::array<std::uint8_t, 32>* hash) {
  std::uint8_t header[11];
  const std::size_t hn = chunk_header(type, data.size(), header);
  auto h = enc::sha256(std::span<const std::uint8_t>(header, hn), data);
  if (hash) *hash = h;
  return wrap_chunk(type, data, h);
}

// Each chunk is read in turn until the input ends. Compressed change chunks are inflated under a
// budget shared by all chunks.
std::expected<std::vector<Chunk>, std::string> split_chunks(std::span<const std::uint8_t> bytes,
                                                           const LoadLimits& limits) {
  std::vector<Chunk> out;
  Reader r(bytes);
  std::size_t inflated = 0;
  while (!r.done()) {
    std::size_t start = r.pos();
    auto magic = r.take(4);
    if (!r.ok())
      return unexpected("not enough data for a chunk header at byte " + std::to_string(start));
    if (std::memcmp(magic.data(), kMagic, 4) != 0)
      return unexpected("not an Automerge file (bad magic bytes at byte " + std::to_string(start) +
                        ")");
    auto checksum = r.take(4);
    std::uint8_t type = r.byte();
    auto data = r.bytes();
    if (!r.ok())
      return unexpected("truncated chunk at byte " + std::to_string(start) + ": " + r.error());
    Chunk c;
    // Chunk types other than these three are rejected.
    if (type == kDocument || type == kChange) {
      c.type = static_cast<ChunkType>(type);
      c.data.assign(data.begin(), data.end());
    } else if (type == kCompressedChange) {
      auto d = enc::inflate_raw(data, inflate_limit(data.size(), inflated, limits));
      if (!d)
        return unexpected("compressed change at byte " + std::to_string(start) + ": " + d.error());
      inflated += d->size();
      c.type = kChange;
      c.data = std::move(*d);
    } else {
      return unexpected("unknown chunk type " + std::to_string(type) + " at byte " +
                        std::to_string(start));
    }
    Bytes header;
    // The hash is taken over the stored type and the inflated data. A compressed change is
    // therefore checked against the hash of its plain change form.
    header.push_back(c.type);
    enc::put_uleb(header, c.data.size());
    c.hash = enc::sha256(header, c.data);
    if (std::memcmp(c.hash.data(), checksum.data(), 4) != 0)
      return unexpected("checksum mismatch in chunk at byte " + std::to_string(start) +
                        " (the data is corrupted)");
    out.push_back(std::move(c));
  }
  return out;
}

// ---- change chunks ----

Bytes encode_change(const Change& c, ChangeHash* hash) {
  // Shorthand for encode_change_data followed by make_chunk, which hashes and frames the chunk.
  Bytes d = encode_change_data(c);
  std::array<std::uint8_t, 32> h;
  Bytes out = make_chunk(kChange, d, &h);
  if (hash) hash->bytes = h;
  return out;
}

Bytes encode_change_data(const Change& c) {
  // A writer with document set to false, so it emits pred columns and no id columns.
  OpColumnWriter w(false);
  for (auto& op : c.ops) w.add(view_of(op));
  return encode_change_data(c, w);
}

Bytes encode_change_data(const Change& c, OpColumnWriter& w) {
  Bytes d;
  encode_change_data(c, w, d);
  return d;
}

void encode_change_data(const Change& c, OpColumnWriter& w, Bytes& d) {
  // The field order is deps, author, seq, start op, time, message, other actors, columns, extra;
  // decode_change reads them back in this order. An absent message is written empty, and decoding
  // turns an empty message back into an absent one.
  d.clear();
  enc::put_uleb(d, c.deps.size());
  for (auto& h : c.deps) d.insert(d.end(), h.bytes.begin(), h.bytes.end());
  // Throws when the change has no actors: the author must be first.
  put_actor(d, c.actors.at(0));
  enc::put_uleb(d, c.seq);
  enc::put_uleb(d, c.start_op);
  enc::put_sleb(d, c.time);
  enc::put_bytes(d, enc::as_bytes(c.message.value_or("")));
  enc::put_uleb(d, c.actors.size() - 1);
  for (std::size_t i = 1; i < c.actors.size(); ++i) put_actor(d, c.actors[i]);
  w.write_and_clear(d);
  enc::put_raw(d, c.extra);
}

std::expected<Change, std::string> decode_change(std::span<const std::uint8_t> data,
                                                 const LoadLimits& limits) {
  Reader r(data);
  Change c;
  c.deps = read_hashes(r);
  auto author = r.bytes();
  c.actors.emplace_back(Bytes(author.begin(), author.end()));
  c.seq = r.uleb();
  c.start_op = r.uleb();
  c.time = r.sleb();
  auto msg = r.bytes();
  if (!msg.empty()) c.message = std::string(msg.begin(), msg.end());
  auto others = read_actors(r);
  for (auto& a : others) c.actors.push_back(std::move(a));
  auto meta = read_meta(r);
  if (!r.ok()) return unexpected("bad change chunk: " + r.error());
  std::size_t inflated = 0;
  auto cols = read_columns(r, meta, false, inflated, limits);
  if (!cols) return unexpected("bad change chunk: " + cols.error());
  // Whatever follows the columns is kept as the change's extra bytes.
  auto rest = r.take(r.remaining());
  c.extra.assign(rest.begin(), rest.end());
  if (c.message && !enc::valid_utf8(*c.message))
    return unexpected("change message is not valid UTF-8");
  if (c.seq == 0) return unexpected("bad change chunk: seq 0");
  if (c.start_op == 0) return unexpected("bad change chunk: start op 0");
  // Rows are defined by the action column; every op has one, and each is decoded into an op of
  // its own, so the budget is charged a whole op per row.
  const std::size_t rows_max =
      std::min(row_limit(data.size(), limits), limits.max_memory / sizeof(RawOp));
  // The row count is the length of the action column.
  auto action = enc::decode_uint_rle(col(*cols, kAction), rows_max);
  if (!action) return unexpected("bad change chunk: " + action.error());
  std::size_t rows = action->size();
  // The last op's counter, start_op + rows - 1, must stay below 2^32.
  if (c.start_op + rows > (std::uint64_t{1} << 32))
    return unexpected("bad change chunk: op counter too large");
  auto ops = decode_ops(*cols, rows, false, c.actors.size(), limits);
  if (!ops) return unexpected("bad change chunk: " + ops.error());
  c.ops = std::move(*ops);
  // Ids run on from start_op; actor 0 is the author in the change's own actor table.
  for (std::size_t i = 0; i < c.ops.size(); ++i) c.ops[i].id = RawId{c.start_op + i, 0};
  return c;
}

// ---- document chunks ----

void ChangeColumnWriter::add(std::uint32_t actor, std::uint64_t seq, std::uint64_t max_op,
                             std::int64_t time, const std::string* message,
                             std::span<const std::uint32_t> deps,
                             std::span<const std::uint8_t> extra) {
  actor_.append(actor);
  seq_.append(seq);
  max_op_.append(max_op);
  // Stored as unsigned in the column; decode_document_rows reads it back through decode_delta as
  // signed.
  time_.append(static_cast<std::uint64_t>(time));
  if (message)
    msg_.append(*message);
  else
    msg_.append_null();
  group_.append(deps.size());
  for (auto d : deps) deps_.append(d);
  // The length sits above a four-bit type code, the layout op value metadata also uses.
  extra_meta_.append((extra.size() << 4) | 7);
  enc::put_raw(extra_, extra);
}

// Columns are added in ascending spec order, and add_col drops empty ones.
std::vector<OpColumnWriter::Column> ChangeColumnWriter::finish() {
  std::vector<ColumnOut> ch;
  add_col(ch, kChActor, actor_.finish());
  add_col(ch, kChSeq, seq_.finish());
  add_col(ch, kChMaxOp, max_op_.finish());
  add_col(ch, kChTime, time_.finish());
  add_col(ch, kChMessage, msg_.finish());
  add_col(ch, kChDepsGroup, group_.finish());
  add_col(ch, kChDepsIdx, deps_.finish());
  add_col(ch, kChExtraMeta, extra_meta_.finish());
  add_col(ch, kChExtra, std::move(extra_));
  return ch;
}

// Compresses the large columns, writes the actor, head and column metadata, then places everything
// in one buffer and checksums it.
Bytes encode_document_chunk(const DocChunk& doc, ChangeColumnWriter& changes,
                            OpColumnWriter& writer) {
  std::vector<ColumnOut> ch = changes.finish();
  auto ops = writer.finish();
  std::vector<ColumnOut*> big;
  std::size_t big_bytes = 0;
  for (auto* cols : {&ch, &ops})
    for (auto& c : *cols)
      if (!(c.spec & 8) && c.data.size() >= kDeflateMin) {
        big.push_back(&c);
        big_bytes += c.data.size();
      }
  // A large document's columns are compressed on several threads, the largest first.
  std::sort(big.begin(), big.end(),
            [](const ColumnOut* a, const ColumnOut* b) { return a->data.size() > b->data.size(); });
  std::atomic<std::size_t> next{0};
  auto compress = [&] {
    enc::Deflater deflate;
    for (std::size_t i; (i = next.fetch_add(1)) < big.size();) {
      big[i]->data = deflate(big[i]->data);
      big[i]->spec |= 8;
    }
  };
  std::vector<std::thread> helpers;
  // Helpers start only for at least 1 MiB of column data. When hardware_concurrency reports 0, no
  // helper starts and this thread does all the work.
  if (big_bytes >= kParallelDeflate) {
    const std::size_t n = std::min<std::size_t>({kDeflateThreads, big.size(),
                                                 std::thread::hardware_concurrency()});
    try {
      for (std::size_t t = 1; t < n; ++t) helpers.emplace_back(compress);
    } catch (const std::system_error&) {
      // No more threads to be had: those started and this one share the work.
    }
  }
  compress();
  for (auto& t : helpers) t.join();
  Bytes head;
  enc::put_uleb(head, doc.actors.size());
  for (auto& a : doc.actors) put_actor(head, a);
  enc::put_uleb(head, doc.heads.size());
  for (auto& h : doc.heads) head.insert(head.end(), h.bytes.begin(), h.bytes.end());
  // All metadata comes first. The data then follows in the same order: the change columns, then
  // the op columns.
  write_meta(head, ch);
  write_meta(head, ops);
  Bytes tail;
  for (auto i : doc.heads_index) enc::put_uleb(tail, i);
  // The chunk is written once, in place: its header, then the data, hashed where it lies.
  std::size_t n = head.size() + tail.size();
  for (auto* cols : {&ch, &ops})
    for (auto& c : *cols) n += c.data.size();
  std::uint8_t header[11];
  const std::size_t hn = chunk_header(kDocument, n, header);
  if (n > PTRDIFF_MAX / 2) throw std::length_error("chunk too large");
  Bytes out(8 + hn + n);
  std::uint8_t* p = out.data();
  std::memcpy(p, kMagic, 4);
  // Bytes 4 to 7 are left for the checksum, written once the hash is known.
  std::memcpy(p + 8, header, hn);
  std::size_t at = 8 + hn;
  auto put = [&](const Bytes& b) {
    if (b.empty()) return;
    std::memcpy(p + at, b.data(), b.size());
    at += b.size();
  };
  put(head);
  for (auto* cols : {&ch, &ops})
    for (auto& c : *cols) put(c.data);
  put(tail);
  // Hashes the header and data in place, the same bytes chunk_hash would cover.
  auto h = enc::sha256(std::span<const std::uint8_t>(out).subspan(8));
  std::memcpy(p + 4, h.data(), 4);
  return out;
}

std::expected<void, std::string> decode_document_rows(std::span<const std::uint8_t> data,
                                                     const LoadLimits& limits, DocChunk& d,
                                                     const DocRowFn& row, bool runs) {
  Reader r(data);
  d.actors = read_actors(r);
  d.heads = read_hashes(r);
  auto chmeta = read_meta(r);
  auto opmeta = read_meta(r);
  if (!r.ok()) return unexpected("bad document chunk: " + r.error());
  std::size_t inflated = 0;
  auto chcols = read_columns(r, chmeta, true, inflated, limits);
  if (!chcols) return unexpected("bad document chunk: " + chcols.error());
  auto opcols = read_columns(r, opmeta, true, inflated, limits);
  if (!opcols) return unexpected("bad document chunk: " + opcols.error());
  // heads_index is optional: at most one entry per head is read, and only while bytes remain.
  while (r.ok() && !r.done() && d.heads_index.size() < d.heads.size())
    d.heads_index.push_back(r.uleb());
  if (!r.ok()) return unexpected("bad document chunk: " + r.error());
  if (!r.done()) return unexpected("bad document chunk: trailing bytes");
  // Heads must strictly increase, which also rules out repeated heads.
  for (std::size_t i = 1; i < d.heads.size(); ++i)
    if (!(d.heads[i - 1] < d.heads[i])) return unexpected("bad document chunk: heads not sorted");

  // Row limits scale with the data so a few bytes cannot demand a huge table.
  std::size_t lim = row_limit(data.size() + inflated, limits);
  const Columns& cc = *chcols;
  std::vector<std::optional<std::uint64_t>> actor, group, extra_meta;
  std::vector<std::optional<std::int64_t>> seq, max_op, time, deps;
  std::vector<std::optional<std::string>> msg;
  // The number of changes is the length of the actor column.
  AM_TRY(assign(actor, enc::decode_uint_rle(col(cc, kChActor), lim)));
  std::size_t n = actor.size();
  AM_TRY(assign(seq, enc::decode_delta(col(cc, kChSeq), n)));
  AM_TRY(assign(max_op, enc::decode_delta(col(cc, kChMaxOp), n)));
  AM_TRY(assign(time, enc::decode_delta(col(cc, kChTime), n)));
  AM_TRY(assign(msg, enc::decode_string_rle(col(cc, kChMessage), n)));
  AM_TRY(assign(group, enc::decode_uint_rle(col(cc, kChDepsGroup), n)));
  AM_TRY(assign(extra_meta, enc::decode_uint_rle(col(cc, kChExtraMeta), n)));
  // seq and maxOp are required for every change; time, message and deps may be absent, and are
  // then filled with nulls.
  if (seq.size() != n || max_op.size() != n) return unexpected(count_error("change seq/maxOp"));
  if (!fill_to(time, n) || !fill_to(msg, n) || !fill_to(group, n))
    return unexpected(count_error("change time/message/deps"));
  if (n && extra_meta.size() != n)
    return unexpected("bad document chunk: missing change metadata column");
  std::uint64_t ndeps = 0;
  for (auto& g : group) {
    std::uint64_t k = g.value_or(0);
    // Each change may name no more deps than there are changes, and all of them together no more
    // than the row limit.
    if (k > n || ndeps + k > lim) return unexpected("bad document chunk: too many deps");
    ndeps += k;
  }
  AM_TRY(assign(deps, enc::decode_delta(col(cc, kChDepsIdx), ndeps)));
  if (deps.size() != ndeps) return unexpected(count_error("deps index"));
  Reader extra(col(cc, kChExtra));
  d.changes.resize(n);
  std::size_t di = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto& c = d.changes[i];
    if (!actor[i] || *actor[i] >= d.actors.size() || !seq[i] || !max_op[i] || !extra_meta[i])
      return unexpected("bad document chunk: change " + std::to_string(i) + " has missing fields");
    c.actor = static_cast<std::uint32_t>(*actor[i]);
    c.seq = static_cast<std::uint64_t>(*seq[i]);
    c.max_op = static_cast<std::uint64_t>(*max_op[i]);
    if (c.max_op >= (std::uint64_t{1} << 32))
      return unexpected("bad document chunk: op counter too large");
    c.time = time[i].value_or(0);
    c.message = std::move(msg[i]);
    if (c.message && !enc::valid_utf8(*c.message))
      return unexpected("bad document chunk: change message is not valid UTF-8");
    for (std::uint64_t k = 0; k < group[i].value_or(0); ++k, ++di) {
      // A dep must name an earlier row, so the changes come in an order where every dependency
      // precedes its dependents.
      if (!deps[di] || static_cast<std::uint64_t>(*deps[di]) >= i)
        return unexpected("bad document chunk: change " + std::to_string(i) +
                          " depends on a change that does not precede it");
      c.deps.push_back(static_cast<std::uint64_t>(*deps[di]));
    }
    // The extra values are read one after another from a single reader, in row order.
    auto v = enc::decode_value(*extra_meta[i], extra);
    if (!v) return unexpected("bad document chunk: " + v.error());
    if (auto* b = std::get_if<Bytes>(&*v))
      c.extra = std::move(*b);
    else
      return unexpected("bad document chunk: change metadata is not bytes");
  }

  // The op row count is the length of the op id actor column.
  auto m = enc::count_uint_rle(col(*opcols, kIdActor), lim);
  if (!m) return unexpected(m.error());
  d.op_rows = *m;
  d.op_bytes = 0;
  for (auto& [spec, bytes] : *opcols) d.op_bytes += bytes.size();
  // Documents of at least kPipelinedRows rows are decoded on a helper thread.
  auto r2 = *m >= kPipelinedRows
                ? decode_doc_rows_pipelined(*opcols, *m, runs, d.actors.size(), limits, row)
                : decode_op_rows(*opcols, *m, true, runs, d.actors.size(), limits, row);
  if (!r2) {
    const std::string& e = r2.error();
    // Errors that already name the chunk, and "stopped", pass through as they are; every other
    // error gets the chunk prefix.
    bool as_is = e == "stopped" || e.starts_with("bad document chunk") || e == count_error("op id");
    return unexpected(as_is ? e : "bad document chunk: " + e);
  }
  return {};
}

std::expected<DocChunk, std::string> decode_document(std::span<const std::uint8_t> data,
                                                     const LoadLimits& limits) {
  DocChunk d;
  auto r = decode_document_rows(data, limits, d, [&](RawOp& op, std::size_t) {
    // Reserved once, at the first row, when op_rows is known.
    if (d.ops.empty()) d.ops.reserve(d.op_rows);
    d.ops.push_back(std::move(op));
    return true;
  });
  if (!r) return unexpected(r.error());
  return d;
}

std::expected<std::vector<Change>, std::string> document_changes(DocChunk& d) {
  // Counters are below 2^32, so the counter shifted up and or-ed with the actor keeps distinct ids
  // distinct.
  auto key = [](RawId id) { return id.counter << 32 | id.actor; };
  // Orders ids by counter, then by the actor's bytes.
  auto less = [&](RawId a, RawId b) {
    if (a.counter != b.counter) return a.counter < b.counter;
    return d.actors[a.actor] < d.actors[b.actor];
  };
  IdMap present;
  present.reserve(d.ops.size());
  for (std::size_t i = 0; i < d.ops.size(); ++i)
    if (!present.put(key(d.ops[i].id), static_cast<std::uint32_t>(i)))
      return unexpected("bad document chunk: op id used twice");
  // All ops as change ops: stored ones first (moved out of `d`), then the re-created deletes.
  std::vector<RawOp> all = std::move(d.ops);
  // The stored refs are successors. They are set aside, and each op's refs are rebuilt below as
  // predecessors.
  std::vector<std::vector<RawId>> succ(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    succ[i] = std::move(all[i].refs);
    all[i].refs.clear();
  }
  IdMap deletes;
  for (std::size_t i = 0; i < succ.size(); ++i) {
    for (auto s : succ[i]) {
      // A successor that is stored: this op becomes one of its predecessors.
      if (auto* p = present.find(key(s))) {
        all[*p].refs.push_back(all[i].id);
        continue;
      }
      // A successor that is not stored is re-created as a delete, once per id. It takes this op's
      // object, and its key is this op's id when this op inserted, else this op's key.
      std::uint32_t at = static_cast<std::uint32_t>(all.size());
      if (auto* known = deletes.find(key(s))) {
        at = *known;
      } else {
        deletes.put(key(s), at);
        RawOp del;
        del.obj = all[i].obj;
        if (all[i].insert)
          del.key.elem = all[i].id;
        else
          del.key = all[i].key;
        del.id = s;
        del.action = kDel;
        all.push_back(std::move(del));
      }
      all[at].refs.push_back(all[i].id);
    }
  }
  // Predecessors are sorted by counter, then by actor bytes.
  for (auto& op : all)
    if (op.refs.size() > 1) std::sort(op.refs.begin(), op.refs.end(), less);

  // Per actor, the rows of its changes in seq order, to find an op's change by counter.
  std::vector<std::vector<std::size_t>> by_actor(d.actors.size());
  for (std::size_t i = 0; i < d.changes.size(); ++i) {
    auto& c = d.changes[i];
    auto& rows = by_actor[c.actor];
    // An actor's changes must come in row order with seq 1, 2, 3, and so on.
    if (c.seq != rows.size() + 1) return unexpected("bad document chunk: change seq out of order");
    if (!rows.empty() && d.changes[rows.back()].max_op > c.max_op)
      return unexpected("bad document chunk: max op decreases");
    rows.push_back(i);
  }
  std::vector<std::vector<std::size_t>> change_ops(d.changes.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto& rows = by_actor[all[i].id.actor];
    // Finds the actor's first change whose max op is at least the op's counter. For example, with
    // max ops 5 and 9, counter 7 falls in the second change.
    auto it = std::lower_bound(
        rows.begin(), rows.end(), all[i].id.counter,
        [&](std::size_t row, std::uint64_t ctr) { return d.changes[row].max_op < ctr; });
    if (it == rows.end()) return unexpected("bad document chunk: op belongs to no change");
    change_ops[*it].push_back(i);
  }
  std::vector<Change> out(d.changes.size());
  std::vector<std::uint64_t> prev_max(d.actors.size(), 0);
  for (std::size_t i = 0; i < d.changes.size(); ++i) {
    auto& dc = d.changes[i];
    auto& c = out[i];
    auto& idx = change_ops[i];
    std::sort(idx.begin(), idx.end(),
              [&](std::size_t a, std::size_t b) { return all[a].id.counter < all[b].id.counter; });
    // A change without ops starts at max_op + 1, so the size check below sees 0 ops expected.
    c.start_op = idx.empty() ? dc.max_op + 1 : all[idx[0]].id.counter;
    // The counters must run without gaps from start_op to max_op and lie above the actor's
    // previous change. For example, start 6 and max 9 need exactly 4 ops.
    if (idx.size() != dc.max_op + 1 - c.start_op || c.start_op <= prev_max[dc.actor])
      return unexpected("bad document chunk: ops do not match change " + std::to_string(i));
    for (std::size_t k = 0; k < idx.size(); ++k)
      if (all[idx[k]].id.counter != c.start_op + k)
        return unexpected("bad document chunk: ops do not match change " + std::to_string(i));
    prev_max[dc.actor] = dc.max_op;
    c.seq = dc.seq;
    c.time = dc.time;
    c.message = dc.message;
    // An empty message is treated as absent.
    if (c.message && c.message->empty()) c.message.reset();
    c.extra = dc.extra;
    // Change-local actor table: author, then the others sorted bytewise.
    std::vector<std::uint32_t> others;
    auto note = [&](RawId id) {
      // Ids with counter 0 and ids of the author stay out of the table: the author is always index
      // 0.
      if (id.counter != 0 && id.actor != dc.actor) others.push_back(id.actor);
    };
    for (auto k : idx) {
      note(all[k].obj);
      if (!all[k].key.map_key) note(all[k].key.elem);
      for (auto p : all[k].refs) note(p);
    }
    std::sort(others.begin(), others.end(),
              [&](auto a, auto b) { return d.actors[a] < d.actors[b]; });
    // Sorting by bytes puts repeats of one actor side by side, so unique drops them.
    others.erase(std::unique(others.begin(), others.end()), others.end());
    std::vector<std::uint32_t> local(d.actors.size(), 0);
    c.actors.push_back(d.actors[dc.actor]);
    for (std::size_t k = 0; k < others.size(); ++k) {
      local[others[k]] = static_cast<std::uint32_t>(k + 1);
      c.actors.push_back(d.actors[others[k]]);
    }
    // A counter-0 id keeps actor 0, as it needs no actor.
    auto loc = [&](RawId id) { return RawId{id.counter, id.counter ? local[id.actor] : 0}; };
    c.ops.reserve(idx.size());
    for (auto k : idx) {
      RawOp op = std::move(all[k]);
      op.obj = loc(op.obj);
      if (!op.key.map_key) op.key.elem = loc(op.key.elem);
      for (auto& p : op.refs) p = loc(p);
      // The op's own actor is the author, index 0 in the change's table.
      op.id = RawId{op.id.counter, 0};
      c.ops.push_back(std::move(op));
    }
    // deps are filled in by the caller from the hashes of earlier rows
  }
  return out;
}

}  // namespace automerge::storage
