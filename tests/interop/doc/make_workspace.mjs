// Writes a workspace document with the reference Automerge implementation: the same schema the
// chat program writes (scalar strings for ids and names, text objects for message texts and
// drafts), edited concurrently by two actors and merged. Usage: node make_workspace.mjs OUT_FILE
import * as A from "@automerge/automerge";
import { writeFileSync } from "node:fs";

const out = process.argv[2];
if (!out) {
  console.error("usage: node make_workspace.mjs OUT_FILE");
  process.exit(2);
}

const S = (s) => new A.ImmutableString(s);

const message = (id, author, ts, text, extra = {}) => ({
  id: S(id),
  author: S(author),
  ts,
  parent: S(extra.parent ?? ""),
  edited: extra.edited ?? false,
  text, // a plain JS string becomes a text object
  reactions: (extra.reactions ?? []).map(([emoji, user]) => ({ emoji: S(emoji), user: S(user) })),
  mentions: (extra.mentions ?? []).map(([user, start, len, agent]) => ({
    user: S(user),
    start,
    len,
    agent,
  })),
  history: (extra.history ?? []).map(([ts, text]) => ({ ts, text: S(text) })),
  ...(extra.reference ? { reference: S(extra.reference) } : {}),
  ...(extra.attachment ? { attachment: extra.attachment } : {}),
  ...(extra.work ? { work: extra.work } : {}),
  ...(extra.pinned !== undefined ? { pinned: extra.pinned } : {}),
});

let a = A.init({ actor: "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" });
a = A.change(a, (d) => {
  d.seeded = true;
  d.workspaces = {
    ws_two: { name: S("Second"), glyph: S("SE"), color_idx: 4, order: 1 },
    ws_one: { name: S("First"), glyph: S("FI"), color_idx: 2, order: 0 },
  };
  d.categories = {
    cat_text: { workspace: S("ws_one"), name: S("Text"), order: 0, collapsed: false },
    cat_voice: { workspace: S("ws_one"), name: S("Voice"), order: 1, collapsed: true },
  };
  d.channels = {
    c_talk: {
      workspace: S("ws_one"), category: S("cat_text"), name: S("talk"), topic: S("chatter"),
      kind: S("text"), order: 0,
    },
    c_old: {
      workspace: S("ws_one"), category: S("cat_text"), name: S("old"), topic: S(""),
      kind: S("text"), order: 1, archived: true,
    },
    c_room: {
      workspace: S("ws_one"), category: S("cat_voice"), name: S("Room"), topic: S(""),
      kind: S("voice"), order: 0,
    },
  };
  d.users = {
    u_ada: { name: S("Ada Lovelace"), initials: S("AL"), color_idx: 3, status: S("online") },
    u_bot: { name: S("Helper Bot"), initials: S("HB"), color_idx: 7, status: S("dnd"), agent: true },
    u_cy: { name: S("Cy Young"), initials: S("CY"), color_idx: 1, status: S("idle") },
  };
  d.messages = {
    c_talk: [
      message("m_1", "u_ada", 1700000000, "hello", {
        reactions: [["👍", "u_cy"]],
        mentions: [["u_bot", 0, 5, true]],
        reference: JSON.stringify({ kind: "doc", id: "d_1", label: "Design doc", span: null }),
        history: [[1699999990, "helo"]],
        edited: true,
      }),
      message("m_2", "u_cy", 1700000100, "see the picture", {
        attachment: {
          kind: S("image"), name: S("shot.png"), blob: S("ab".repeat(32)), w: 640, h: 360,
        },
        pinned: true,
        work: {
          transition: S(JSON.stringify({ state: { state: "doing", did: "read", about: "pic" }, since: 1700000200 })),
          reasoning: S(JSON.stringify({ route: "model", why: "asked" })),
          trace: {
            s_two: { present: true, sequence: 2, resource: S("r2"), label: S("second"),
                     outcome: S(JSON.stringify({ outcome: "refused", why: "no" })) },
            s_one: { present: true, sequence: 1, resource: S("r1"), label: S("first"),
                     outcome: S(JSON.stringify({ outcome: "applied" })) },
            s_gone: { present: false, sequence: 0, resource: S("r0"), label: S("hidden"),
                      outcome: S(JSON.stringify({ outcome: "asked" })) },
          },
        },
      }),
      message("m_3", "u_ada", 1700000200, "a reply", { parent: "m_1" }),
    ],
  };
  d.drafts = { c_talk: "draft" };
  d.read = { c_talk: { u_ada: 1 } };
  d.voice = { c_room: { u_cy: { ticket: S(""), talking: false, muted: true, deafened: false,
                                audio_only: false, sharing: false } } };
});

// A second replica edits concurrently.
let b = A.clone(a, { actor: "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb" });

a = A.change(a, (d) => {
  A.splice(d, ["messages", "c_talk", 0, "text"], 0, 0, "[a] ");
  d.messages.c_talk[0].reactions.push({ emoji: S("🔥"), user: S("u_ada") });
  d.voice.c_room.u_ada = { ticket: S("ticket-ada"), talking: true, muted: false, deafened: false,
                           audio_only: false, sharing: true };
});

b = A.change(b, (d) => {
  A.splice(d, ["messages", "c_talk", 0, "text"], 5, 0, " [b]");
  d.messages.c_talk[0].reactions.push({ emoji: S("🎉"), user: S("u_cy") });
  d.messages.c_talk.push(message("m_4", "u_bot", 1700000300, "done"));
  A.splice(d, ["drafts", "c_talk"], 5, 0, " more");
  d.read.c_talk.u_cy = 3;
});

a = A.merge(a, b);
writeFileSync(out, A.save(a));
