// A reference sync peer for the interop tests, driven line by line over stdin/stdout.
//
//   node sync_peer.mjs           then, one command per line, one answer line each:
//     load HEX | init ACTOR       the document: loaded from bytes, or empty with that actor
//     edit KEY VALUE              sets root KEY to the string VALUE (one change)
//     text POS DEL INS            splices root "text" (created when absent)
//     gen                         the next sync message as hex, or "none"
//     recv HEX                    receives a message: "ok" or "err <reason>"
//     heads | save | state        sorted heads (comma separated), the saved document, the
//                                 encoded sync state (hex)
//     setstate HEX                replaces the sync state with a decoded one
//   node sync_peer.mjs pair A B   syncs documents A and B (files; empty: a new document) in
//                                 lockstep, A first, and
//                                 prints every message as "a>b HEX" / "b>a HEX"
import * as A from "@automerge/automerge";
import fs from "node:fs";
import readline from "node:readline";

const hex = (b) => Buffer.from(b).toString("hex");
const unhex = (s) => new Uint8Array(Buffer.from(s, "hex"));

if (process.argv[2] === "pair") {
  let [a, b] = [3, 4].map((i) => {
    const bytes = fs.readFileSync(process.argv[i]);
    return bytes.length ? A.load(new Uint8Array(bytes)) : A.init();
  });
  let sa = A.initSyncState(), sb = A.initSyncState();
  const out = [];
  for (let round = 0; round < 1000; ++round) {
    let m, n;
    [sa, m] = A.generateSyncMessage(a, sa);
    if (m) { out.push("a>b " + hex(m)); [b, sb] = A.receiveSyncMessage(b, sb, m); }
    [sb, n] = A.generateSyncMessage(b, sb);
    if (n) { out.push("b>a " + hex(n)); [a, sa] = A.receiveSyncMessage(a, sa, n); }
    if (!m && !n) break;
  }
  process.stdout.write(out.join("\n") + "\n");
} else {
  let doc = A.init();
  let state = A.initSyncState();
  const rl = readline.createInterface({ input: process.stdin, terminal: false });
  rl.on("line", (line) => {
    const [cmd, ...args] = line.split(" ");
    let reply = "ok";
    try {
      if (cmd === "load") doc = A.load(unhex(args[0]));
      else if (cmd === "init") doc = A.init({ actor: args[0] });
      else if (cmd === "edit") doc = A.change(doc, { time: 0 }, (d) => { d[args[0]] = args[1]; });
      else if (cmd === "text")
        doc = A.change(doc, { time: 0 }, (d) => {
          if (d.text === undefined) d.text = "";
          A.splice(d, ["text"], Number(args[0]), Number(args[1]), args[2] ?? "");
        });
      else if (cmd === "gen") {
        let m;
        [state, m] = A.generateSyncMessage(doc, state);
        reply = m ? hex(m) : "none";
      } else if (cmd === "recv") [doc, state] = A.receiveSyncMessage(doc, state, unhex(args[0] ?? ""));
      else if (cmd === "heads") reply = A.getHeads(doc).slice().sort().join(",");
      else if (cmd === "save") reply = hex(A.save(doc));
      else if (cmd === "state") reply = hex(A.encodeSyncState(state));
      else if (cmd === "setstate") state = A.decodeSyncState(unhex(args[0]));
      else reply = "err unknown command " + cmd;
    } catch (e) {
      reply = "err " + String(e && e.message ? e.message : e).replace(/\n/g, " ");
    }
    process.stdout.write(reply + "\n");
  });
}
