// The page a share link opens, in headless Chromium, against a real
// qiv-relay with shares made by the real qiv: the exact content appears as
// text, nothing in it runs, content that is not text is offered as a file,
// large shares never stall the page, a wrong, cut or broken key and a gone
// share say so, a burn-after-read share waits for a click, and the key
// never reaches the relay.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const CHROMIUM = "/usr/bin/chromium";
const bin = process.env.QIV_BIN_DIR;
assert.ok(bin, "QIV_BIN_DIR names the folder with qiv and qiv-relay");
const skip = existsSync(CHROMIUM) ? false : `${CHROMIUM} is missing (bash scripts/install-deps installs it): browser tests skipped`;
if (skip) console.log(`# ${skip}`);

const KEY = /#(AGE-SECRET-KEY-1[0-9A-Z]+)$/;
let work, browser;
const relays = [];
const keys = [];
const ids = [];

// A relay on a free port; its standard error (the request log) is kept.
async function startRelay(args) {
  const proc = spawn(join(bin, "qiv-relay"), ["--listen", "127.0.0.1:0", ...args], { stdio: ["ignore", "ignore", "pipe"] });
  const relay = { proc, log: "" };
  relays.push(relay);
  await new Promise((resolve, reject) => {
    proc.stderr.on("data", (d) => {
      relay.log += d;
      // The whole line: it may come in pieces. It names the base path too.
      const m = /listening on (http:\/\/[0-9.]+:[0-9]+)\S*\n/.exec(relay.log);
      if (m && !relay.url) {
        relay.url = m[1];
        resolve();
      }
    });
    proc.on("exit", (code) => reject(new Error(`qiv-relay exited (${code}): ${relay.log}`)));
  });
  return relay;
}

// qiv share, content on standard input; the link it prints.
function share(server, content, ...flags) {
  const r = spawnSync(join(bin, "qiv"), ["share", ...flags], {
    input: content,
    env: { ...process.env, QIV_HOME: join(work, "home"), QIV_SERVER: server },
    maxBuffer: 64 << 20,
  });
  assert.equal(r.status, 0, String(r.stderr));
  const link = String(r.stdout).trim();
  keys.push(KEY.exec(link)[1]);
  ids.push(/\/s\/([^#]+)#/.exec(link)[1]);
  return link;
}

// qiv share -f FILE, the file holding `bytes`.
function shareFile(server, bytes, ...flags) {
  const file = join(work, "share-" + ids.length);
  writeFileSync(file, bytes);
  return share(server, "", "-f", file, ...flags);
}

// A fresh page that records dialogs, a flag scripts in the content would
// set, and the browser's reports of policy violations.
async function newPage() {
  const page = await browser.newPage({ permissions: ["clipboard-read", "clipboard-write"] });
  const seen = { dialogs: [], violations: [] };
  page.on("dialog", (d) => {
    seen.dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  page.on("console", (m) => {
    if (/Content Security Policy|Trusted Type/i.test(m.text())) seen.violations.push(m.text());
  });
  return { page, seen };
}

// Records the longest time a timer of the page waited beyond its period,
// from the moment the page's own script has started until the page is
// done: the longest the page could not answer anything (a click, a
// scroll) while it worked. (It stops there: reading megabytes of content
// out of the page stalls it too.)
async function watchPauses(page) {
  await page.addInitScript(() => {
    document.addEventListener("DOMContentLoaded", () => {
      let last = performance.now();
      window.__qivLongestPause = 0;
      const timer = setInterval(() => {
        const now = performance.now();
        window.__qivLongestPause = Math.max(window.__qivLongestPause, now - last - 25);
        last = now;
        if (/done|error/.test(document.getElementById("status").dataset.state)) clearInterval(timer);
      }, 25);
    });
  });
}

// Far above what a page that hands the thread back takes on a loaded
// machine, far below what decrypting or laying out megabytes at once does.
const LONGEST_PAUSE_MS = 1500;

async function settled(page) {
  await page.waitForSelector('#status[data-state="done"], #status[data-state="error"], #reveal:not([hidden])', {
    timeout: 60_000,
  });
  return {
    state: await page.getAttribute("#status", "data-state"),
    status: await page.textContent("#status"),
    content: await page.evaluate(() => document.getElementById("content").textContent),
  };
}

async function open(link, { watch = false } = {}) {
  const { page, seen } = await newPage();
  if (watch) await watchPauses(page);
  await page.goto(link);
  const got = await settled(page);
  return { page, seen, ...got };
}

function meta(relay, link) {
  const id = /\/s\/([^#]+)#/.exec(link)[1];
  const base = new URL(link).pathname.replace(/\/s\/[^/]*$/, "");
  return fetch(`${relay.url}${base}/v1/shares/${id}/meta`);
}

describe("share page in Chromium", { skip }, () => {
  let relay, based;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "qiv-share-page-"));
    relay = await startRelay(["--store", "memory:"]);
    based = await startRelay(["--store", `sqlite:${join(work, "relay.db")}`, "--base-path", "/x/y"]);
    const { chromium } = await import("playwright-core");
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox", "--disable-dev-shm-usage"] });
  });

  after(async () => {
    await browser?.close();
    for (const r of relays) r.proc.kill("SIGTERM");
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test("markup in a share is shown as text and nothing in it runs", async () => {
    const hostile =
      '<script>alert(1)</script>\n<img src=x onerror="window.__qivRan=1;alert(2)">\n' +
      '<svg onload="window.__qivRan=1"></svg><a href="javascript:alert(3)">x</a>\n';
    const { page, seen, state, content } = await open(share(relay.url, hostile));
    assert.equal(state, "done");
    assert.equal(content, hostile);
    assert.equal(await page.locator("#content *").count(), 0, "no element was made from the content");
    assert.equal(await page.evaluate(() => window.__qivRan), undefined);
    assert.deepEqual(seen.dialogs, []);
    assert.deepEqual(seen.violations, [], "the page itself keeps within its policy");
    await page.close();
  });

  test("a multi-line share, its details, and the exact bytes of its download and copy buttons", async () => {
    const text = "first line\n  indented, with trailing blanks  \n\n\tüñïçødé ✓ — 日本語 ελληνικά\nlast line, no newline";
    const { page, state, content } = await open(share(relay.url, text, "--ttl", "2h"));
    assert.equal(state, "done");
    assert.equal(content, text);
    assert.match(await page.textContent("#details"), /^Expires .+ · \d+ bytes$/);
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#download")]);
    const saved = join(work, "download.txt");
    await download.saveAs(saved);
    assert.equal(readFileSync(saved, "utf8"), text);
    await page.click("#copy");
    await page.waitForSelector("#copy:text('Copied')");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text);
    await page.close();
  });

  // The README's picture of the page: written beside the binaries, and over
  // docs/share-page.png with QIV_UPDATE_SCREENSHOT=1.
  test("screenshot", async () => {
    const text = [
      "Context for the review agent",
      "",
      "Repository: payments-service, branch fix/refund-rounding",
      "Task: check that refunds round half-even and that the ledger test covers",
      "partial refunds of discounted orders.",
      "",
      "Done so far:",
      "  - RoundHalfEven() added in money/round.go, used by Refund()",
      "  - ledger_test.go: 3 new cases (full, partial, discounted partial)",
      "",
      "Open question: should a refund of 0.005 round to 0.00 or be refused?",
    ].join("\n");
    const { page, state } = await open(share(relay.url, text, "--ttl", "24h"));
    assert.equal(state, "done");
    await page.setViewportSize({ width: 900, height: 600 });
    const shot = await page.screenshot({ fullPage: true });
    writeFileSync(join(bin, "share-page.png"), shot);
    if (process.env.QIV_UPDATE_SCREENSHOT === "1") {
      writeFileSync(new URL("../../docs/share-page.png", import.meta.url), shot);
    }
    await page.close();
  });

  test("a 5 MiB share arrives whole", { timeout: 120_000 }, async () => {
    const line = "0123456789 the quick brown fox jumps over the lazy dog ABCDEFGHIJKLMNOPQRSTUVWXYZ\n";
    const big = line.repeat(Math.ceil((5 << 20) / line.length)).slice(0, 5 << 20);
    const { page, state, content } = await open(share(relay.url, big));
    assert.equal(state, "done");
    assert.equal(content.length, big.length);
    assert.ok(content === big, "the content differs from what was shared");
    await page.close();
  });

  test("a 15 MiB text share renders whole without stalling the page", { timeout: 180_000 }, async () => {
    const line = "line of a long log: status=ok elapsed=12ms path=/v1/items/ü ✓\n";
    const big = line.repeat(Math.floor((15 << 20) / Buffer.byteLength(line)));
    const { page, state, content } = await open(share(relay.url, big), { watch: true });
    assert.equal(state, "done");
    assert.ok(content === big, "the content differs from what was shared");
    const pause = await page.evaluate(() => window.__qivLongestPause);
    assert.ok(pause < LONGEST_PAUSE_MS, `the page stalled for ${Math.round(pause)} ms`);
    assert.equal(await page.isVisible("#copy"), true);
    await page.close();
  });

  // Bytes that are not UTF-8 text (or hold a NUL) are never rendered: the
  // page offers them as a file named by the share's id and the format its
  // first bytes show, and saves exactly what was shared.
  test("content that is not text is offered as a download, with the exact bytes", { timeout: 180_000 }, async () => {
    const png = Buffer.concat([Buffer.from("89504e470d0a1a0a0000000d49484452", "hex"), randomBytes(300)]);
    const cases = [
      // A few MiB of random bytes: rendered as text, they froze the tab.
      { bytes: randomBytes(3 << 20), ext: "bin", size: "3.0 MiB", watch: true },
      { bytes: png, ext: "png", size: `${png.length} bytes` },
      { bytes: Buffer.from("plain words, then a NUL\0 and more\n"), ext: "bin", size: "34 bytes" },
      { bytes: Buffer.from([0x68, 0x69, 0x20, 0xc3, 0x28, 0x0a]), ext: "bin", size: "6 bytes" },
    ];
    for (const { bytes, ext, size, watch } of cases) {
      const link = shareFile(relay.url, bytes);
      const name = `share-${/\/s\/([^#]+)#/.exec(link)[1]}.${ext}`;
      const { page, state, status, content } = await open(link, { watch });
      assert.equal(state, "done", name);
      assert.equal(
        status,
        `Decrypted in your browser. This share is not text, so it is not shown here: download it as ${name}.`,
      );
      assert.equal(content, "", "nothing of it was rendered");
      assert.equal(await page.isVisible("#content"), false);
      assert.equal(await page.isVisible("#copy"), false);
      assert.match(await page.textContent("#details"), new RegExp(`^Expires .+ · ${size} · not text$`));
      if (watch) {
        const pause = await page.evaluate(() => window.__qivLongestPause);
        assert.ok(pause < LONGEST_PAUSE_MS, `the page stalled for ${Math.round(pause)} ms`);
      }
      assert.equal(await page.textContent("#download"), `Download ${name}`);
      const [download] = await Promise.all([page.waitForEvent("download"), page.click("#download")]);
      assert.equal(download.suggestedFilename(), name);
      const saved = join(work, name);
      await download.saveAs(saved);
      assert.ok(readFileSync(saved).equals(bytes), `${name}: the saved bytes differ from what was shared`);
      await page.close();
    }
  });

  test("the address holds no key once the page has read it", async () => {
    const link = share(relay.url, "keyless address");
    const key = KEY.exec(link)[1];
    const broken = link.replace(KEY, "#" + key.slice(0, -3));
    for (const [url, state] of [
      [link, "done"],
      [broken, "error"],
    ]) {
      const { page, state: got } = await open(url);
      assert.equal(got, state, url);
      const address = await page.evaluate(() => location.href);
      assert.equal(address, url.slice(0, url.indexOf("#")));
      assert.equal(page.url(), address);
      assert.equal(await page.evaluate(() => location.hash), "");
      assert.ok(!address.toUpperCase().includes("AGE-SECRET-KEY"), address);
      await page.close();
    }
  });

  test("a wrong, broken, cut or missing key says so", async () => {
    const link = share(relay.url, "secret");
    const other = share(relay.url, "another");
    const key = KEY.exec(link)[1];
    const cut = (n) =>
      `The key in this link is damaged: it is cut short (${n} of its 74 characters are here). ` +
      "Copy the whole link, up to its last character, and open it again.";
    const cases = [
      [link.replace(KEY, "#" + KEY.exec(other)[1]), /does not open this share/],
      // A link clipped on its way keeps the start of its key, or its "#".
      [link.slice(0, -20), cut(54)],
      [link.replace(KEY, "#AGE-SECRET-KEY-1QQQQ"), cut(20)],
      [link.replace(KEY, "#AGE-SECR"), cut(8)],
      [link.replace(KEY, "#"), cut(0)],
      [link.replace(KEY, "#" + key.slice(0, -1) + (key.endsWith("Q") ? "P" : "Q")), /key in this link is malformed/],
      [link.replace(KEY, "#AGE-SECRET-KEY-1" + "O".repeat(58)), /key in this link is malformed/],
      [link + "QQ", /key in this link is malformed/],
      [link.replace(KEY, ""), /has no key/],
    ];
    for (const [url, want] of cases) {
      const { page, state, status, content } = await open(url);
      assert.equal(state, "error", url);
      if (typeof want === "string") assert.equal(status, want, url);
      else assert.match(status, want, url);
      assert.equal(content, "");
      await page.close();
    }
    // None of them burnt or broke the share.
    const { page, content } = await open(link);
    assert.equal(content, "secret");
    await page.close();
    // A burn-after-read share is not offered for Reveal with a key that
    // cannot open anything: its one reading is kept for the whole link.
    const once = share(relay.url, "once", "--burn");
    const onceKey = KEY.exec(once)[1];
    for (const url of [once.slice(0, -5), once.replace(KEY, "#" + onceKey.slice(0, -1) + (onceKey.endsWith("Q") ? "P" : "Q"))]) {
      const { page: p, state } = await open(url);
      assert.equal(state, "error", url);
      assert.equal(await p.isVisible("#reveal-button"), false);
      await p.close();
    }
    assert.equal((await meta(relay, once)).status, 200);
  });

  // The worker is one of the page's assets, under the page's policy; where
  // it cannot start, the page decrypts by itself.
  test("a worker decrypts, and without one the page does", async () => {
    const link = share(relay.url, "through the worker\n");
    for (const blocked of [false, true]) {
      const { page, seen } = await newPage();
      const answers = [];
      page.on("response", (r) => /\/assets\/worker-[0-9a-f]{16}\.js$/.test(r.url()) && answers.push(r));
      if (blocked) await page.route("**/assets/worker-*", (route) => route.fulfill({ status: 404, body: "" }));
      await page.goto(link);
      const { state, content } = await settled(page);
      assert.equal(state, "done", `worker blocked: ${blocked}`);
      assert.equal(content, "through the worker\n");
      assert.equal(answers.length, 1, "the page asked for its worker once");
      assert.equal(answers[0].status(), blocked ? 404 : 200);
      if (!blocked) {
        const headers = await answers[0].allHeaders();
        assert.equal(headers["content-type"], "text/javascript; charset=utf-8");
        assert.match(headers["content-security-policy"], /^default-src 'none'; script-src 'self';/);
        assert.deepEqual(seen.violations, []);
      }
      await page.close();
    }
  });

  test("a burn-after-read share is fetched only after Reveal, and is gone on reload", async () => {
    const link = share(relay.url, "read me once\n", "--burn");
    const { page, state, status } = await open(link);
    assert.equal(state, "busy");
    // The size is the content's, before Reveal as after it.
    assert.match(status, /^Ready to reveal \(13 bytes; expires .+\)\.$/);
    assert.equal(await page.isVisible("#reveal-button"), true);
    // The key is already out of the address: the page keeps it in memory.
    assert.equal(await page.evaluate(() => location.hash), "");
    // A preview or crawler that loads the page burns nothing.
    const { page: preview } = await open(link);
    await preview.close();
    assert.equal((await meta(relay, link)).status, 200);

    await page.click("#reveal-button");
    await page.waitForSelector('#status[data-state="done"]');
    assert.equal(await page.evaluate(() => document.getElementById("content").textContent), "read me once\n");
    assert.equal((await meta(relay, link)).status, 404);
    // Read, it no longer expires: it is gone from the relay.
    assert.equal(await page.textContent("#details"), "Now deleted from the relay · 13 bytes");
    assert.equal(
      await page.textContent("#status"),
      "Decrypted in your browser. It is now deleted from the relay: this page holds the only copy.",
    );
    // Reloaded, the page has no key to try: the link must be opened again.
    await page.reload();
    const again = await settled(page);
    assert.equal(again.state, "error");
    assert.match(again.status, /has no key/);
    await page.close();
    const { page: reopened, status: gone } = await open(link);
    assert.match(gone, /This share is gone/);
    await reopened.close();
  });

  test("an expired share is gone", async () => {
    const link = share(relay.url, "short-lived", "--ttl", "1s");
    await new Promise((r) => setTimeout(r, 2100));
    const { page, state, status } = await open(link);
    assert.equal(state, "error");
    assert.match(status, /This share is gone/);
    await page.close();
  });

  test("a relay that cannot be reached or fails says so", async () => {
    const link = share(relay.url, "unreachable");
    const cases = [
      [(route) => route.abort("connectionrefused"), /relay could not be reached \(no answer\)/],
      [(route) => route.fulfill({ status: 503, contentType: "application/json", body: '{"error":"busy"}' }), /\(status 503\)/],
    ];
    for (const [handler, want] of cases) {
      const { page } = await newPage();
      await page.route("**/v1/shares/**", handler);
      await page.goto(link);
      const got = await settled(page);
      assert.equal(got.state, "error");
      assert.match(got.status, want);
      // Once the relay answers again, "Try again" opens the share with the
      // key the page kept, though the address no longer holds it.
      assert.equal(await page.evaluate(() => location.hash), "");
      await page.unroute("**/v1/shares/**");
      await page.click("#retry-button");
      await page.waitForSelector('#status[data-state="done"]');
      assert.equal(await page.evaluate(() => document.getElementById("content").textContent), "unreachable");
      assert.equal(await page.isVisible("#retry-button"), false);
      await page.close();
    }
  });

  test("the page works under a base path", async () => {
    const link = share(`${based.url}/x/y`, "under a prefix\n", "--burn");
    assert.match(link, /\/x\/y\/s\/[A-Za-z0-9_-]{22}#AGE-SECRET-KEY-1/);
    const { page } = await open(link);
    await page.click("#reveal-button");
    await page.waitForSelector('#status[data-state="done"]');
    assert.equal(await page.evaluate(() => document.getElementById("content").textContent), "under a prefix\n");
    await page.close();
  });

  test("the relay saw neither a key nor an id", async () => {
    assert.ok(keys.length >= 8 && ids.length === keys.length);
    for (const r of relays) {
      assert.match(r.log, / GET (\/x\/y)?\/s\/\{id\} 200 /);
      assert.match(r.log, / GET (\/x\/y)?\/v1\/shares\/\{id\}\/meta 200 /);
      for (const secret of [...keys, ...ids]) assert.ok(!r.log.includes(secret), `${secret} in the relay's log`);
      const secretBits = keys.map((k) => k.slice("AGE-SECRET-KEY-1".length, 30));
      for (const bits of secretBits) assert.ok(!r.log.includes(bits));
    }
  });
});
