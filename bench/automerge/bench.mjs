// The reference side of automerge_vs_reference.sh: the same workloads as am_bench.cpp on
// @automerge/automerge (resolved from tests/interop/node_modules). Prints milliseconds.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "../../tests/interop/package.json"));
const A = require("@automerge/automerge");

const TEXT40 = "The quick brown fox jumps over a lazy do";
const actor = (b) => b.repeat(16);

function appendMessage(d, i) {
  d.msgs.push({
    id: new A.ImmutableString(`msg-${i}`),
    author: new A.ImmutableString("user-1"),
    ts: 1700000000 + i,
    parent: new A.ImmutableString(""),
    edited: false,
    channel: new A.ImmutableString("general"),
    pinned: false,
    kind: new A.ImmutableString("text"),
    seq: i,
    text: TEXT40,
  });
}

function messages(n, a = "01") {
  let doc = A.from({ msgs: [] }, { actor: actor(a) });
  for (let i = 0; i < n; i++) doc = A.change(doc, (d) => appendMessage(d, i));
  return doc;
}

let s = 12345;
function lcg() {
  s = (Math.imul(s, 1103515245) + 12345) >>> 0;
  return (s >>> 8) & 0xffffff;
}

const w = process.argv[2];
const now = () => performance.now();
let ms = 0;
let sink = 0;
if (w === "txn") {
  const t0 = now();
  const d = messages(10000);
  ms = now() - t0;
  sink = A.getHeads(d).length;
} else if (w === "save") {
  const d = messages(10000);
  const t0 = now();
  const bytes = A.save(d);
  ms = now() - t0;
  sink = bytes.length;
} else if (w === "load" || w === "read") {
  const bytes = A.save(messages(4000));
  let t0 = now();
  const d = A.load(bytes);
  if (w === "load") {
    ms = now() - t0;
    sink = A.getHeads(d).length;
  } else {
    t0 = now();
    const h = A.getBackend(d);
    const list = h.getWithType("_root", "msgs")[1];
    const n = h.length(list);
    for (let i = 0; i < n; i++) {
      const m = h.getWithType(list, i)[1];
      for (const k of h.keys(m)) sink += h.getWithType(m, k) ? 1 : 0;
      sink += h.text(h.getWithType(m, "text")[1]).length;
    }
    ms = now() - t0;
  }
} else if (w === "merge") {
  const base = messages(0);
  let a = A.clone(base, { actor: actor("02") });
  let b = A.clone(base, { actor: actor("03") });
  for (let i = 0; i < 5000; i++) {
    a = A.change(a, (d) => appendMessage(d, i));
    b = A.change(b, (d) => appendMessage(d, i));
  }
  const t0 = now();
  a = A.merge(a, b);
  ms = now() - t0;
  sink = A.getHeads(a).length;
} else if (w === "text" || w === "text_save") {
  let doc = A.from({ text: "" }, { actor: actor("01") });
  const letters = "abcdefghijklmnopqrstuvwxyz";
  let len = 0;
  let t0 = now();
  for (let i = 0; i < 20000; i++) {
    const pos = lcg() % (len + 1);
    doc = A.change(doc, (d) => A.splice(d, ["text"], pos, 0, letters[i % 26]));
    len++;
  }
  if (w === "text") {
    ms = now() - t0;
    sink = doc.text.length;
  } else {
    t0 = now();
    sink = A.save(doc).length;
    ms = now() - t0;
  }
} else if (w === "load_file") {
  // The chat workspace file am_chat_bench wrote.
  const bytes = readFileSync(process.argv[3]);
  const t0 = now();
  const d = A.load(bytes);
  ms = now() - t0;
  sink = A.getHeads(d).length;
} else if (w === "sync_file") {
  // The initial sync of the chat workspace (loaded first, not timed) to an empty member, as
  // am_chat_bench sync does: the member asks first; messages are the bytes on the wire.
  const host0 = A.load(readFileSync(process.argv[3]));
  let host = host0, member = A.init({ actor: actor("02") });
  let hs = A.initSyncState(), ms_ = A.initSyncState();
  const t0 = now();
  for (let any = true; any; ) {
    let m, n;
    [ms_, m] = A.generateSyncMessage(member, ms_);
    if (m) [host, hs] = A.receiveSyncMessage(host, hs, m);
    [hs, n] = A.generateSyncMessage(host, hs);
    if (n) [member, ms_] = A.receiveSyncMessage(member, ms_, n);
    any = Boolean(m || n);
  }
  ms = now() - t0;
  sink = A.getHeads(member).join() === A.getHeads(host).join() ? 1 : -1;
} else {
  console.error("usage: node bench.mjs txn|save|load|read|merge|text|text_save|load_file FILE|sync_file FILE");
  process.exit(1);
}
console.log(ms.toFixed(3));
console.error(`(${sink})`);
