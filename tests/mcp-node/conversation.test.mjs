// A conversation through qiv mcp as the official TypeScript SDK clients
// (v1, and v2 in its handshake and 2026-07-28 modes) hold it against a real
// qiv-relay: waits that outlast or fit the clients' request timeouts, a
// question and its reply between two sessions, and file tools confined to
// the client's roots. Everything runs concurrently, so the file takes about
// as long as its longest wait (45 s).
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ListRootsRequestSchema } from "@modelcontextprotocol/sdk/types.js";
import { Client as ClientV2 } from "@modelcontextprotocol/client";
import { StdioClientTransport as StdioClientTransportV2 } from "@modelcontextprotocol/client/stdio";

const bin = process.env.QIV_BIN_DIR;
assert.ok(bin, "QIV_BIN_DIR names the folder with qiv and qiv-relay");

const HOW_TO_ALLOW =
  "Ask the user to allow the directory: add `--allow-dir DIR` to the `qiv mcp` command in the MCP client's " +
  "configuration, or use a client that offers its workspace roots.";

let relay, server, work;

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

before(async () => {
  // Real paths: the server reports the files it used with their links followed.
  work = realpathSync(mkdtempSync(join(tmpdir(), "qiv-mcp-conv-")));
  const port = await freePort();
  server = `http://127.0.0.1:${port}`;
  relay = spawn(join(bin, "qiv-relay"), ["--listen", `127.0.0.1:${port}`, "--store", "memory:"], { stdio: "ignore" });
  for (let i = 0; i < 100; i++) {
    try {
      if ((await fetch(`${server}/healthz`)).ok) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("qiv-relay did not come up");
});

after(() => {
  relay?.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
});

function params(who) {
  return {
    command: join(bin, "qiv"),
    args: ["mcp"],
    env: { ...process.env, QIV_HOME: join(work, who), QIV_SERVER: server },
    stderr: "pipe",
  };
}

// Each SDK's client, optionally offering `roots` (directories) through
// roots/list. v1 takes a result schema before the request options; v2 does not.
const SDKS = {
  v1: {
    async connect(who, roots) {
      const client = new Client({ name: "qiv-test", version: "1.0.0" }, roots ? { capabilities: { roots: {} } } : {});
      if (roots) client.setRequestHandler(ListRootsRequestSchema, async () => ({ roots: rootList(roots) }));
      await client.connect(new StdioClientTransport(params(who)));
      return client;
    },
    callTool: (client, request, options) => client.callTool(request, undefined, options),
  },
  "v2 legacy": v2("legacy"),
  "v2 2026-07-28": v2({ pin: "2026-07-28" }),
};

function v2(mode) {
  return {
    async connect(who, roots) {
      const client = new ClientV2(
        { name: "qiv-test-v2", version: "1.0.0" },
        { versionNegotiation: { mode }, ...(roots ? { capabilities: { roots: {} } } : {}) },
      );
      if (roots) client.setRequestHandler("roots/list", async () => ({ roots: rootList(roots) }));
      await client.connect(new StdioClientTransportV2(params(who)));
      return client;
    },
    callTool: (client, request, options) => client.callTool(request, options),
  };
}

function rootList(dirs) {
  return dirs.map((d, i) => ({ uri: pathToFileURL(d).href, name: `root ${i}` }));
}

// A successful call: no error, and the text item is the structured result.
async function call(sdk, client, name, args = {}, options) {
  const r = await sdk.callTool(client, { name, arguments: args }, options);
  assert.notEqual(r.isError, true, `${name}: ${JSON.stringify(r.content)}`);
  assert.equal(r.content.length, 1);
  assert.deepEqual(JSON.parse(r.content[0].text), r.structuredContent);
  return r.structuredContent;
}

// A refused call: an error result whose only text is `text`.
async function refused(sdk, client, name, args, text) {
  const r = await sdk.callTool(client, { name, arguments: args });
  assert.equal(r.isError, true, `${name} succeeded: ${JSON.stringify(r.structuredContent)}`);
  assert.deepEqual(r.content, [{ type: "text", text }]);
}

// A session with an identity of its own, closed after `body`.
async function withAgent(sdk, who, body, roots) {
  const client = await sdk.connect(who, roots);
  try {
    const me = await call(sdk, client, "setup_identity");
    return await body(client, me);
  } finally {
    await client.close();
  }
}

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

describe("qiv mcp in a conversation", { concurrency: true }, () => {
  // A wait the server ends (45 s) before the SDK's default request timeout
  // (60 s) fires: an empty listing, not error -32001. It must really have
  // lasted the default, or the test proves nothing about the two timeouts.
  for (const [name, sdk] of Object.entries(SDKS)) {
    test(`${name}: a default wait with nothing arriving ends in an empty result within the default request timeout`, async () => {
      await withAgent(sdk, `default-wait-${name}`, async (client) => {
        const start = Date.now();
        const r = await call(sdk, client, "wait_for_message");
        const waited = Date.now() - start;
        assert.ok(waited >= 44_000, `the wait ended after ${waited} ms`);
        assert.deepEqual(r, { messages: [], new: [] });
      });
    });
  }

  // A wait longer than the request timeout (15 s) succeeds in a client that
  // resets it on progress, which the server sends about every 10 s.
  for (const [name, sdk] of Object.entries(SDKS)) {
    test(`${name}: a 40 s wait outlasts a 15 s request timeout that progress resets`, async () => {
      await withAgent(sdk, `progress-wait-${name}`, async (client) => {
        const progress = [];
        const r = await call(sdk, client, "wait_for_message", { timeout_seconds: 40 }, {
          timeout: 15_000,
          resetTimeoutOnProgress: true,
          onprogress: (p) => progress.push(p),
        });
        assert.deepEqual(r, { messages: [], new: [] });
        assert.ok(progress.length >= 3, `${progress.length} progress notifications`);
        let last = 0;
        for (const p of progress) {
          assert.equal(p.total, 40);
          assert.ok(p.progress > last, `progress ${p.progress} after ${last}`);
          last = p.progress;
          assert.equal(p.message, `waiting for a new message (${p.progress} of 40 s)`);
        }
      });
    });
  }

  // alice asks, bob waits, reads and answers by reply_to alone; alice waits
  // for the answer and sees it name her question in the same thread. A
  // message bob keeps on the relay does not end his next wait; a new one does.
  for (const [name, askerSdk, answererSdk] of [
    ["v1 asks v2", SDKS.v1, SDKS["v2 legacy"]],
    ["v2 asks v1", SDKS["v2 legacy"], SDKS.v1],
  ]) {
    test(`${name}: a question, its reply in the same thread, and a kept message that ends no wait`, async () => {
      const tag = name.replaceAll(" ", "-");
      const alice = await askerSdk.connect(`${tag}-alice`);
      const bob = await answererSdk.connect(`${tag}-bob`);
      try {
        const a = await call(askerSdk, alice, "setup_identity");
        const b = await call(answererSdk, bob, "setup_identity");
        await call(askerSdk, alice, "add_contact", { alias: "bob", agent_id: b.agent_id });
        await call(answererSdk, bob, "add_contact", { alias: "alice", agent_id: a.agent_id });

        const bobWaits = call(answererSdk, bob, "wait_for_message", { timeout_seconds: 30 });
        const question = await call(askerSdk, alice, "send_message", { to: ["bob"], content: "which port does the relay use?" });
        assert.match(question.ref, /\S/);
        assert.match(question.thread, /\S/);
        const qid = question.delivered[0].message_id;
        const woke = await bobWaits;
        assert.deepEqual(woke.new, [qid]);
        assert.deepEqual(woke.messages.map((m) => m.id), [qid]);

        const asked = await call(answererSdk, bob, "read_message", { message_id: qid });
        assert.equal(asked.content, "which port does the relay use?");
        assert.equal(asked.from, a.agent_id);
        assert.equal(asked.from_alias, "alice");
        assert.equal(asked.signature_verified, true);
        assert.equal(asked.ref, question.ref);
        assert.equal(asked.thread, question.thread);
        assert.equal(asked.in_reply_to, undefined);

        const reply = await call(answererSdk, bob, "send_message", { to: [], content: "8080", reply_to: asked.ref });
        assert.deepEqual(reply.delivered.map((d) => d.to), [a.agent_id]);
        assert.equal(reply.thread, question.thread);
        assert.notEqual(reply.ref, question.ref);

        const aliceWoke = await call(askerSdk, alice, "wait_for_message", { timeout_seconds: 30 });
        const rid = reply.delivered[0].message_id;
        assert.deepEqual(aliceWoke.new, [rid]);
        const answer = await call(askerSdk, alice, "read_message", { message_id: rid });
        assert.equal(answer.content, "8080");
        assert.equal(answer.from, b.agent_id);
        assert.equal(answer.from_alias, "bob");
        assert.equal(answer.signature_verified, true);
        assert.equal(answer.ref, reply.ref);
        assert.equal(answer.in_reply_to, question.ref);
        assert.equal(answer.thread, question.thread);

        // Kept: still listed, yet shown once, so it ends no wait.
        const kept = await call(askerSdk, alice, "send_message", { to: ["bob"], content: "keep this one" });
        const kid = kept.delivered[0].message_id;
        assert.deepEqual((await call(answererSdk, bob, "wait_for_message", { timeout_seconds: 30 })).new, [kid]);
        const keptRead = await call(answererSdk, bob, "read_message", { message_id: kid, keep: true });
        assert.equal(keptRead.content, "keep this one");
        assert.equal(keptRead.deleted, false);
        const quiet = await call(answererSdk, bob, "wait_for_message", { timeout_seconds: 1 });
        assert.deepEqual(quiet.messages.map((m) => m.id), [kid]);
        assert.deepEqual(quiet.new, []);

        const next = await call(askerSdk, alice, "send_message", { to: ["bob"], content: "and this one" });
        const nid = next.delivered[0].message_id;
        const again = await call(answererSdk, bob, "wait_for_message", { timeout_seconds: 30 });
        assert.deepEqual(again.new, [nid]);
        assert.deepEqual(again.messages.map((m) => m.id).sort(), [kid, nid].sort());
      } finally {
        await alice.close();
        await bob.close();
      }
    });
  }

  // File inputs confined to the client's roots: a file inside is shared, a
  // file elsewhere (standing in for ~/.ssh) is refused whether named
  // directly or through a link inside the root, and so is a save outside;
  // binary bytes shared and fetched into the root come back unchanged.
  for (const name of ["v1", "v2 legacy"]) {
    test(`${name}: share_file and fetch_link save_to stay inside the client's roots`, async () => {
      const sdk = SDKS[name];
      const tag = `roots-${name.replaceAll(" ", "-")}`;
      const root = join(work, `${tag}-workspace`);
      const secrets = join(work, `${tag}-ssh`);
      mkdirSync(root);
      mkdirSync(secrets);
      const key = join(secrets, "id_ed25519");
      writeFileSync(key, "-----BEGIN OPENSSH PRIVATE KEY-----\n");
      symlinkSync(key, join(root, "innocent.txt"));
      const notes = join(root, "notes.txt");
      writeFileSync(notes, "plan: ship it\n");
      // Every byte value, then random bytes: nothing a text path would keep intact.
      const bytes = Buffer.concat([Buffer.from(Array.from({ length: 256 }, (_, i) => i)), randomBytes(300_000)]);
      const blob = join(root, "build.bin");
      writeFileSync(blob, bytes);

      await withAgent(sdk, tag, async (client) => {
        const shared = await call(sdk, client, "share_file", { path: notes });
        assert.equal(shared.path, notes);
        assert.equal(shared.size, 14);
        assert.equal(shared.sha256, sha256("plan: ship it\n"));
        assert.equal((await call(sdk, client, "fetch_link", { link: shared.link })).content, "plan: ship it\n");

        const allowed = `(allowed: "${root}"). ${HOW_TO_ALLOW}`;
        await refused(sdk, client, "share_file", { path: key }, `"${key}" is outside the allowed directories ${allowed}`);
        await refused(sdk, client, "share_file", { path: join(root, "innocent.txt") },
          `"${join(root, "innocent.txt")}" leads outside the allowed directories through a symbolic link ${allowed}`);

        const binary = await call(sdk, client, "share_file", { path: blob, burn_after_read: true });
        assert.equal(binary.path, blob);
        assert.equal(binary.size, bytes.length);
        assert.equal(binary.sha256, sha256(bytes));
        assert.equal(binary.burn_after_read, true);

        // Refused before the share is fetched: it is not burnt.
        const stray = join(secrets, "authorized_keys");
        await refused(sdk, client, "fetch_link", { link: binary.link, save_to: stray },
          `"${stray}" is outside the allowed directories ${allowed}`);
        assert.equal(existsSync(stray), false);

        const copy = join(root, "copy.bin");
        const saved = await call(sdk, client, "fetch_link", { link: binary.link, save_to: copy });
        assert.equal(saved.saved_to, copy);
        assert.equal(saved.size, bytes.length);
        assert.equal(saved.sha256, sha256(bytes));
        assert.equal(saved.burned, true);
        // content stays, empty: the bytes went to the file only.
        assert.deepEqual(Object.keys(saved), ["burned", "content", "expires_at", "notice", "saved_to", "sha256", "size"]);
        assert.equal(saved.content, "");
        const back = readFileSync(copy);
        assert.equal(sha256(back), sha256(bytes));
        assert.ok(back.equals(bytes), "the saved file differs from the shared one");
      }, [root]);
    });
  }
});
