// Chunks, change chunks and document chunks, and how loading reacts to damaged input.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <iterator>

#include "automerge/document.hpp"
#include "automerge/encoding.hpp"
#include "automerge/storage.hpp"

namespace am = automerge;
namespace st = automerge::storage;

namespace {

am::Bytes read_fixture(const std::string& name) {
  std::ifstream in(std::string(AM_FIXTURES) + "/" + name, std::ios::binary);
  return am::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The one-op change of the worked example: {a: 1} by actor aa..aa.
am::Bytes one_key_change() {
  st::Change c;
  c.actors.push_back(am::ActorId(am::Bytes(16, 0xaa)));
  c.seq = 1;
  c.start_op = 1;
  st::RawOp op;
  op.key.map_key = "a";
  op.action = st::kSet;
  op.value = std::int64_t{1};
  c.ops.push_back(op);
  return st::encode_change(c, nullptr);
}

TEST(AutomergeChangeChunk, CanonicalEncodingMatchesTheReference) {
  am::ChangeHash h;
  auto bytes = one_key_change();
  ASSERT_EQ(bytes.size(), 57u);
  auto chunks = st::split_chunks(bytes);
  ASSERT_TRUE(chunks);
  h.bytes = (*chunks)[0].hash;
  EXPECT_EQ(h.hex(), "54158e5ddde063db277f5b58e4cf7340a7777840e6810af5e761af6e5dfd6008");
  auto back = st::decode_change((*chunks)[0].data);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->ops.size(), 1u);
  EXPECT_EQ(back->ops[0].key.map_key, "a");
  EXPECT_EQ(back->ops[0].value, am::ScalarValue(std::int64_t{1}));
}

TEST(AutomergeDocumentChunk, HeadsOfTheWorkedExample) {
  auto doc = am::Document::load(read_fixture("one_key.automerge"));
  ASSERT_TRUE(doc) << doc.error();
  auto heads = doc->get_heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].hex(), "54158e5ddde063db277f5b58e4cf7340a7777840e6810af5e761af6e5dfd6008");
  // The change rebuilt from the document chunk is byte for byte the canonical one.
  auto changes = doc->get_changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], one_key_change());
}

TEST(AutomergeDocumentChunk, EmptyDocumentIsFourteenBytes) {
  am::Document d;
  auto b = d.save();
  EXPECT_EQ(b, read_fixture("empty.automerge"));
}

am::Bytes rechunk(st::ChunkType type, am::Bytes data) {
  return st::make_chunk(type, data);
}

struct BadCase {
  const char* name;
  am::Bytes bytes;
  const char* error_part;
};

TEST(AutomergeLoadErrors, DamagedInputGivesClearErrors) {
  auto good = read_fixture("one_key.automerge");
  std::vector<BadCase> cases;
  cases.push_back({"empty", {}, "no data"});
  {
    auto b = good;
    b[0] = 0x00;
    cases.push_back({"wrong magic", b, "bad magic"});
  }
  {
    auto b = good;
    b[5] ^= 1;
    cases.push_back({"wrong checksum", b, "checksum mismatch"});
  }
  {
    auto b = good;
    b[40] ^= 0x10;  // a bit flip inside the data
    cases.push_back({"corrupted data", b, "checksum mismatch"});
  }
  {
    auto b = good;
    b.pop_back();
    cases.push_back({"truncated", b, "truncated chunk"});
  }
  {
    auto b = good;
    b.push_back(0x85);
    cases.push_back({"trailing byte", b, "not enough data"});
  }
  {
    am::Bytes b = {0x85, 0x6f, 0x4a, 0x83, 0,    0,    0,    0,   0x01,
                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
    cases.push_back({"absurd chunk length", b, "truncated chunk"});
  }
  {
    am::Bytes data = {0x00, 0x00, 0x00, 0x00};
    cases.push_back(
        {"unknown chunk type", rechunk(static_cast<st::ChunkType>(7), data), "unknown chunk type"});
  }
  {
    // Change chunk whose action column claims two rows while the key column has one.
    auto c = one_key_change();
    am::Bytes data(c.begin() + 10, c.end());
    // columns: 15 03 | 34 01 | 42 02 | 56 02 | 57 01 | 70 02 -> action data "7f 01" -> "02 01"
    auto pos = data.size() - 11 + 4;
    ASSERT_EQ(data[pos], 0x7f);
    data[pos] = 0x02;
    cases.push_back({"inconsistent columns", rechunk(st::kChange, data), "wrong number of rows"});
  }
  {
    // The same change with its action column as a repeat run of one: readable, not canonical.
    auto c = one_key_change();
    am::Bytes data(c.begin() + 10, c.end());
    data[data.size() - 7] = 0x01;
    cases.push_back({"non-canonical change", rechunk(st::kChange, data), "not in canonical form"});
  }
  {
    // A document chunk claiming 2^40 actors.
    am::Bytes data = {0x80, 0x80, 0x80, 0x80, 0x80, 0x20};
    cases.push_back({"absurd actor count", rechunk(st::kDocument, data), "exceeds the data"});
  }
  {
    // Document chunk whose stored head is not the hash of its change.
    am::Bytes data(good.begin() + 10, good.end());
    data[19] ^= 0xff;  // first byte of the head hash
    cases.push_back({"wrong head", rechunk(st::kDocument, data), "mismatching heads"});
  }
  {
    // A change that depends on a change nobody has.
    st::Change c;
    c.actors.push_back(am::ActorId(am::Bytes(16, 0xbb)));
    c.seq = 1;
    c.start_op = 1;
    c.deps.push_back(am::ChangeHash{});
    cases.push_back({"missing dependency", st::encode_change(c, nullptr), "missing dependencies"});
  }
  {
    // A change with an op on an object that does not exist.
    st::Change c;
    c.actors.push_back(am::ActorId(am::Bytes(16, 0xbb)));
    c.seq = 1;
    c.start_op = 1;
    st::RawOp op;
    op.obj = st::RawId{5, 0};
    op.key.map_key = "k";
    c.ops.push_back(op);
    cases.push_back({"unknown object", st::encode_change(c, nullptr), "unknown object"});
  }
  {
    st::Change c;
    c.actors.push_back(am::ActorId(am::Bytes(16, 0xbb)));
    c.seq = 2;
    c.start_op = 1;
    cases.push_back({"seq gap", st::encode_change(c, nullptr), "seq 2"});
  }
  {
    // Two changes by one actor: a put, then a delete of it that also carries a value (a document
    // chunk cannot store that value, so the change could not be rebuilt after saving).
    st::Change a;
    a.actors.push_back(am::ActorId(am::Bytes(16, 0xbb)));
    a.seq = 1;
    a.start_op = 1;
    st::RawOp put;
    put.key.map_key = "k";
    put.value = std::int64_t{1};
    a.ops.push_back(put);
    am::ChangeHash ha;
    auto bytes = st::encode_change(a, &ha);
    st::Change b = a;
    b.seq = 2;
    b.start_op = 2;
    b.deps = {ha};
    st::RawOp del;
    del.key.map_key = "k";
    del.action = st::kDel;
    del.value = std::int64_t{5};
    del.refs = {st::RawId{1, 0}};
    b.ops = {del};
    auto second = st::encode_change(b, nullptr);
    bytes.insert(bytes.end(), second.begin(), second.end());
    cases.push_back({"delete with a value", bytes, "delete with a value"});
  }
  {
    st::Change c;
    c.actors.push_back(am::ActorId(am::Bytes(16, 0xbb)));
    c.seq = 1;
    c.start_op = 1;
    st::RawOp op;
    op.key.map_key = "k";
    op.refs = {st::RawId{0, 0}};
    c.ops.push_back(op);
    cases.push_back({"pred id zero", st::encode_change(c, nullptr), "bad pred/succ id"});
  }
  {
    // 300,000 identical ops run-length encode into a few bytes: more rows than such a small
    // chunk may claim.
    st::Change c;
    c.actors.push_back(am::ActorId(am::Bytes(16, 0xbb)));
    c.seq = 1;
    c.start_op = 1;
    st::RawOp op;
    op.key.map_key = "a";
    c.ops.assign(300000, op);
    auto bytes = st::encode_change(c, nullptr);
    ASSERT_LT(bytes.size(), 250u);
    cases.push_back({"row bomb", bytes, "too many rows"});
  }
  for (auto& c : cases) {
    auto d = am::Document::load(c.bytes);
    ASSERT_FALSE(d) << c.name;
    EXPECT_NE(d.error().find(c.error_part), std::string::npos) << c.name << ": " << d.error();
  }
}

TEST(AutomergeLoadErrors, EveryPrefixOfAFileFailsCleanly) {
  for (auto name : {"doc_then_changes.automerge", "big_text.automerge"}) {
    auto good = read_fixture(name);
    for (std::size_t n = 0; n < good.size(); ++n) {
      std::span<const std::uint8_t> prefix(good.data(), n);
      auto d = am::Document::load(prefix);
      // A prefix ending on a chunk boundary is a valid shorter file; anything else fails.
      if (!d) {
        EXPECT_FALSE(d.error().empty());
      }
    }
  }
}

TEST(AutomergeLoadErrors, DecompressionBombIsRefused) {
  // A compressed change chunk (300 KB) that inflates to more than the memory budget (300 MB).
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> zeros(1 << 20, 0), out;
  std::vector<std::uint8_t> buf(1 << 16);
  for (int i = 0; i < 300; ++i) {
    z.next_in = zeros.data();
    z.avail_in = zeros.size();
    int flush = i == 299 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = buf.data();
      z.avail_out = buf.size();
      deflate(&z, flush);
      out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  am::Bytes chunk = {0x85, 0x6f, 0x4a, 0x83, 0, 0, 0, 0, st::kCompressedChange};
  am::enc::put_uleb(chunk, out.size());
  chunk.insert(chunk.end(), out.begin(), out.end());
  auto d = am::Document::load(chunk, am::LoadLimits{.max_memory = 256 << 20});
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("inflates too far"), std::string::npos) << d.error();
}

TEST(AutomergeColumnWriter, TypedCharacterStretchesWriteWhatOneOpAtATimeWrites) {
  // What comes before the stretch decides how its first rows join the runs already open.
  const std::string key = "k";
  st::OpView map_op;
  map_op.obj = {3, 1};
  map_op.map_key = &key;
  map_op.id = {5, 0};
  map_op.action = st::kSet;
  st::OpView char_a;  // a character by actor 1 at counter 9, after HEAD of object 3@1
  char_a.obj = {3, 1};
  char_a.id = {9, 1};
  char_a.insert = true;
  char_a.action = st::kSet;
  struct Case {
    const char* name;
    std::vector<st::OpView> before;
    st::OpView first;
  };
  auto at = [](st::OpView v, st::RawId elem, st::RawId id) {
    v.elem = elem;
    v.id = id;
    return v;
  };
  st::OpView root_char = at(char_a, {20, 1}, {21, 0});
  root_char.obj = {};
  const Case cases[] = {
      {"alone, after HEAD", {}, at(char_a, {}, {9, 1})},
      {"after a map op", {map_op}, at(char_a, {4, 0}, {9, 1})},
      {"continuing the same actor's characters",
       {at(char_a, {}, {7, 1}), at(char_a, {7, 1}, {8, 1})},
       at(char_a, {8, 1}, {9, 1})},
      {"after another actor's character", {at(char_a, {}, {8, 0})}, at(char_a, {8, 0}, {9, 1})},
      {"in the root object", {map_op}, root_char},
  };
  const std::uint8_t text[] = {'a', 'b', 'b', 'c'};
  for (const auto& c : cases) {
    for (std::size_t n = 1; n <= std::size(text); ++n) {
      for (bool document : {true, false}) {
        st::OpColumnWriter one(document), bulk(document);
        for (auto& v : c.before) {
          one.add(v);
          bulk.add(v);
        }
        std::uint8_t val[1];
        for (std::size_t k = 0; k < n; ++k) {
          st::OpView v = c.first;
          if (k > 0) v.elem = {c.first.id.counter + k - 1, c.first.id.actor};
          v.id.counter += k;
          val[0] = text[k];
          v.val_meta = 1 << 4 | 6;
          v.val_raw = val;
          one.add(v);
        }
        bulk.add_chars(c.first, std::span<const std::uint8_t>(text, n));
        auto want = one.finish(), got = bulk.finish();
        ASSERT_EQ(got.size(), want.size()) << c.name << ", " << n << " characters";
        for (std::size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(got[i].spec, want[i].spec) << c.name << ", " << n << " characters";
          EXPECT_EQ(got[i].data, want[i].data)
              << c.name << ", " << n << " characters, column " << want[i].spec;
        }
      }
    }
  }
}

TEST(AutomergeDocumentChunk, ALargeSaveWritesWhatOneWriterWritesForItsRows) {
  // Large enough to be written by several threads, each compressing its own columns: messages
  // typed by two actors, some words deleted, keys overwritten and counters incremented.
  am::Document a(am::ActorId(am::Bytes(16, 1)));
  auto list = *a.put_object(am::ROOT, "msgs", am::ObjType::List);
  a.commit();
  am::Document b = a.fork();
  b.set_actor(am::ActorId(am::Bytes(16, 2)));
  for (int i = 0; i < 700; ++i) {
    for (auto* d : {&a, &b}) {
      auto m = *d->insert_object(list, d->length(list), am::ObjType::Map);
      d->put(m, "author", std::string(d == &a ? "ann" : "bo"));
      d->put(m, "ts", std::int64_t{1700000000} + i);
      d->put(m, "likes", am::Counter{0});
      auto t = *d->put_object(m, "text", am::ObjType::Text);
      d->splice_text(t, 0, 0, "The quick brown fox jumps over the lazy dog " + std::to_string(i));
      if (i % 3 == 0) d->splice_text(t, 4, 6, "");
      if (i % 5 == 0) d->put(m, "author", std::string("someone else, with a long name"));
      if (i % 7 == 0) d->increment(m, "likes", 2);
      d->commit();
    }
  }
  ASSERT_TRUE(a.merge(b));
  ASSERT_GT(a.op_count(), std::size_t{1} << 16);
  auto saved = a.save();
  auto chunks = st::split_chunks(saved);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 1u);
  auto doc = st::decode_document((*chunks)[0].data);
  ASSERT_TRUE(doc) << doc.error();
  st::ChangeColumnWriter changes;
  std::vector<std::vector<std::uint32_t>> deps;
  for (auto& c : doc->changes) deps.emplace_back(c.deps.begin(), c.deps.end());
  for (std::size_t i = 0; i < doc->changes.size(); ++i) {
    auto& c = doc->changes[i];
    changes.add(c.actor, c.seq, c.max_op, c.time, c.message ? &*c.message : nullptr, deps[i],
                c.extra);
  }
  st::OpColumnWriter ops(true);
  for (auto& op : doc->ops) ops.add(st::view_of(op));
  EXPECT_EQ(st::encode_document_chunk(*doc, changes, ops), saved);
}

}  // namespace
