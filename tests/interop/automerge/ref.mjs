// The reference side of the interop tests, run with node from this folder so that
// @automerge/automerge resolves from ../node_modules.
//
//   node ref.mjs dump OUTDIR FILE...        writes OUTDIR/<name>.ref.json = describe(load(FILE)),
//                                            or OUTDIR/<name>.ref.err with the load error
//   node ref.mjs edit IN OUT ACTOR STEP [MERGE]
//                                            loads IN, takes ACTOR (hex), merges MERGE if given,
//                                            makes the edits of STEP, saves to OUT
//   node ref.mjs build OUT ACTOR             a fresh document with every scalar kind, saved to OUT
import * as A from "@automerge/automerge";
import fs from "node:fs";
import path from "node:path";
import { describe, stringify } from "./dump.mjs";

const [cmd, ...args] = process.argv.slice(2);

function load(file) {
  return A.load(new Uint8Array(fs.readFileSync(file)));
}

if (cmd === "dump") {
  const [outdir, ...files] = args;
  for (const f of files) {
    const name = path.basename(f).replace(/\.automerge$/, "");
    try {
      const doc = load(f);
      fs.writeFileSync(path.join(outdir, name + ".ref.json"), stringify(describe(doc)) + "\n");
    } catch (e) {
      fs.writeFileSync(path.join(outdir, name + ".ref.err"), String(e && e.message ? e.message : e));
    }
  }
} else if (cmd === "edit") {
  const [inFile, outFile, actor, stepStr, mergeFile] = args;
  const step = Number(stepStr);
  let doc = A.clone(load(inFile), { actor });
  if (mergeFile) doc = A.merge(doc, load(mergeFile));
  doc = A.change(doc, { message: `js step ${step}`, time: 0 }, (d) => {
    d.items.insertAt(Math.min(step, d.items.length), step * 10 + 1);
    d.items.push(step * 10 + 2);
    if (d.items.length > 3) d.items.deleteAt(1);
    A.splice(d, ["notes"], Math.min(2, d.notes.length), 1, `js${step}`);
    d.counter.increment(step + 1);
    d.m[`js${step}`] = new A.ImmutableString(`v${step}`);
    d.m.shared = step;  // concurrent puts with the C++ side
    d.m.f = step + 0.5;
    d.nested = { depth: { n: step } };
    delete d.m.gone;
  });
  fs.writeFileSync(outFile, A.save(doc));
} else if (cmd === "build") {
  const [outFile, actor] = args;
  let doc = A.from({ seed: 1 }, { actor });
  doc = A.change(doc, { time: 0 }, (d) => {
    d.s = new A.ImmutableString("str ü 😀");
    d.i = -42;
    d.big = 9007199254740993n;
    d.u = new A.Uint(7);
    d.f = 1.25;
    d.t = true;
    d.nul = null;
    d.b = new Uint8Array([0, 1, 255]);
    d.ts = new Date(1700000000123);
    d.c = new A.Counter(5);
    d.text = "text object";
    d.list = [1, "two", [3]];
  });
  doc = A.change(doc, { time: 0 }, (d) => {
    d.c.increment(3);
  });
  fs.writeFileSync(outFile, A.save(doc));
} else {
  console.error("usage: node ref.mjs dump|edit|build ...");
  process.exit(1);
}
