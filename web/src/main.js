// The page a share link opens: it reads the key from the link's fragment,
// which browsers never send, fetches the ciphertext from the relay that
// served this page and decrypts it here, in a worker. Text is shown as
// text (textContent), never parsed as markup; anything else is offered as
// a file to save, never rendered.
import { Decrypter } from "age-encryption";
import {
  RelayError, UnreadableShare, DamagedShare, WrongKey, getJSON, fetchShare, pacer, errorFromMessage,
} from "./share.js";

const el = (id) => document.getElementById(id);

// The worker's script, named by the page beside this one: read now, while
// this script is the one running.
const WORKER_URL = document.currentScript && document.currentScript.dataset.worker;

// Where the relay's API is: this page is served at {base}/s/{id}.
function locate() {
  const path = location.pathname;
  const at = path.lastIndexOf("/s/");
  let id = "";
  try {
    id = decodeURIComponent(path.slice(at + 3));
  } catch {}
  return { base: path.slice(0, at), id };
}

// The key, read once: the fragment then leaves the address bar and this
// page's entry in the history, so that neither shows it or hands it on (a
// shared screen, a synced history, a bookmark). The page keeps it in memory
// for a retry. `marked` tells a link with no fragment from one that ends at
// its "#": the second was cut there.
function takeFragment() {
  const marked = location.href.includes("#");
  let key = location.hash.slice(1);
  if (marked) history.replaceState(history.state, "", location.pathname + location.search);
  try {
    key = decodeURIComponent(key);
  } catch {}
  return { key: key.trim(), marked };
}

const KEY_PREFIX = "AGE-SECRET-KEY-1";
const KEY_LENGTH = 74;
const BECH32 = /^[02-9AC-HJ-NP-Z]*$/;
const NO_KEY =
  "This link has no key: it should end with #AGE-SECRET-KEY-1…. Open the whole link again (this page takes the " +
  "key out of the address bar once it has read it), or ask for it.";
const MALFORMED = "The key in this link is malformed. Ask for the link again and copy it whole.";

// What is wrong with the fragment's key, or "" when it has a key's shape.
// A link wrapped or clipped on its way (a chat, a terminal, a mail) keeps
// the start of its key: that one is damaged, not missing.
function keyProblem(key, marked) {
  if (!key && !marked) return NO_KEY;
  const k = key.toUpperCase();
  const start = KEY_PREFIX.startsWith(k) || (k.startsWith(KEY_PREFIX) && BECH32.test(k.slice(KEY_PREFIX.length)));
  if (k.length < KEY_LENGTH && start) {
    return (
      "The key in this link is damaged: it is cut short (" + k.length + " of its " + KEY_LENGTH +
      " characters are here). Copy the whole link, up to its last character, and open it again."
    );
  }
  if (k.length !== KEY_LENGTH || !start) return MALFORMED;
  return "";
}

function say(text, kind = "") {
  const s = el("status");
  s.textContent = text;
  s.className = "status" + (kind ? " " + kind : "");
  s.dataset.state = kind || "busy";
}

// `retry`, when given, is offered as a "Try again" button.
function fail(text, retry) {
  say(text, "error");
  el("reveal").hidden = true;
  const again = el("retry");
  again.hidden = !retry;
  if (retry) {
    el("retry-button").addEventListener(
      "click",
      () => {
        again.hidden = true;
        retry();
      },
      { once: true },
    );
  }
}

// Worth trying again: the relay not reached, or failing; not a share that is gone.
function transient(err) {
  return err instanceof RelayError && err.status !== 404;
}

function relayMessage(err, burnt) {
  if (err instanceof RelayError && err.status === 404) {
    return burnt
      ? "This share is gone: it could be read only once and has been read, or it has expired."
      : "This share is gone: it has expired, was deleted, or could be read only once and has been read.";
  }
  if (err instanceof RelayError) {
    const why = err.status === 0 ? "no answer" : "status " + err.status;
    return "The relay could not be reached (" + why + "). Check your connection and try again.";
  }
  return "Something went wrong: " + String(err && err.message ? err.message : err);
}

function formatSize(n) {
  if (n < 1024) return n + " bytes";
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + " KiB";
  return (n / 1024 / 1024).toFixed(1) + " MiB";
}

// The relay knows a share's size as ciphertext; people read the content's.
// A link's share is encrypted to the one key the link holds: a header of
// one X25519 stanza (168 bytes), a 16-byte nonce, and a 16-byte tag for
// every 64 KiB chunk of content. NaN when the size cannot be such a share.
function contentSize(stored) {
  const chunk = 64 * 1024 + 16;
  const payload = stored - 168 - 16;
  if (!(payload >= 16)) return NaN;
  const tail = payload % chunk;
  if (tail > 0 && tail <= 16) return NaN;
  if (payload === 16) return 0;
  return payload - 16 * Math.ceil(payload / chunk);
}

function formatExpiry(iso) {
  const when = new Date(iso);
  if (Number.isNaN(when.getTime())) return "";
  return "Expires " + when.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

// A file name for the download: the share's id, and an extension from the
// first bytes of the few formats people share most, else .bin.
const MAGIC = [
  [[0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], "png"],
  [[0xff, 0xd8, 0xff], "jpg"],
  [[0x47, 0x49, 0x46, 0x38], "gif"],
  [[0x25, 0x50, 0x44, 0x46, 0x2d], "pdf"],
  [[0x50, 0x4b, 0x03, 0x04], "zip"],
  [[0x1f, 0x8b], "gz"],
];

function fileName(id, chunks, isText) {
  if (isText) return "share-" + id + ".txt";
  const head = chunks.length ? chunks[0] : new Uint8Array(0);
  const hit = MAGIC.find(([sig]) => sig.every((b, i) => head[i] === b));
  return "share-" + id + "." + (hit ? hit[1] : "bin");
}

// Large text goes in as blocks of whole lines, decoded and added a slice
// at a time; blocks out of view skip layout (content-visibility in the
// style), so neither the first paint nor scrolling lays out megabytes at
// once. Returns the text.
const PART_CHARS = 64 * 1024;

async function render(chunks, size) {
  const box = el("content");
  const utf8 = new TextDecoder();
  if (size <= PART_CHARS) {
    const text = chunks.map((c, i) => utf8.decode(c, { stream: i < chunks.length - 1 })).join("") + utf8.decode();
    box.textContent = text;
    return text;
  }
  box.textContent = "";
  const all = [];
  const add = (text) => {
    const part = document.createElement("span");
    part.className = "part";
    part.textContent = text;
    box.append(part);
    all.push(text);
  };
  const pace = pacer();
  let pending = "";
  for (let i = 0; i < chunks.length; i++) {
    pending += utf8.decode(chunks[i], { stream: true });
    const nl = pending.lastIndexOf("\n");
    if (nl >= PART_CHARS / 2) {
      add(pending.slice(0, nl + 1));
      pending = pending.slice(nl + 1);
    } else if (pending.length >= 4 * PART_CHARS) {
      // One long line: cut it anyway, though not inside a character.
      const end = /[\uD800-\uDBFF]/.test(pending[pending.length - 1]) ? pending.length - 1 : pending.length;
      add(pending.slice(0, end));
      pending = pending.slice(end);
    }
    await pace();
  }
  pending += utf8.decode();
  if (pending) add(pending);
  return all.join("");
}

function offerDownload(name, chunks) {
  el("download").addEventListener("click", () => {
    // octet-stream: the browser saves the bytes and never opens them itself.
    const url = URL.createObjectURL(new Blob(chunks, { type: "application/octet-stream" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = name;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  });
}

function offerCopy(text) {
  const copy = el("copy");
  copy.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      // Without the clipboard API (a page not served over HTTPS), select
      // the text for the person to copy.
      const range = document.createRange();
      range.selectNodeContents(el("content"));
      const sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
      if (!document.execCommand || !document.execCommand("copy")) {
        copy.textContent = "Selected: copy it";
        return;
      }
    }
    copy.textContent = "Copied";
    setTimeout(() => (copy.textContent = "Copy"), 1500);
  });
}

async function showContent(id, got, meta) {
  const burnt = Boolean(meta && meta.burn_after_read);
  const name = fileName(id, got.chunks, got.isText);
  const details = [];
  // Once read, a burn-after-read share no longer expires: it is gone.
  if (burnt) details.push("Now deleted from the relay");
  else if (meta) {
    const expiry = formatExpiry(meta.expires_at);
    if (expiry) details.push(expiry);
  }
  details.push(formatSize(got.size));
  if (!got.isText) details.push("not text");
  el("details").textContent = details.join(" · ");
  offerDownload(name, got.chunks);
  let said = "Decrypted in your browser.";
  if (!got.isText) {
    // Bytes that are not text would render as a wall of replacement
    // characters, and lay out for minutes: they are only saved.
    el("content").hidden = true;
    el("copy").hidden = true;
    const download = el("download");
    download.textContent = "Download " + name;
    download.classList.add("primary");
    said += " This share is not text, so it is not shown here: download it as " + name + ".";
    el("share").hidden = false;
  } else {
    // Shown at once, and filled as it decodes.
    say("Showing the text…");
    el("share").hidden = false;
    offerCopy(await render(got.chunks, got.size));
  }
  if (burnt) said += " It is now deleted from the relay: this page holds the only copy.";
  say(said, "done");
}

// The page's policy allows its own scripts only, and script URLs only
// through a Trusted Types policy: this one passes the worker's and no other.
let workerPolicy;
function startWorker() {
  if (!WORKER_URL || typeof Worker !== "function") return null;
  let url = WORKER_URL;
  if (globalThis.trustedTypes) {
    workerPolicy ??= trustedTypes.createPolicy("qiv-worker", {
      createScriptURL: (u) => {
        if (u !== WORKER_URL) throw new TypeError("not the page's worker");
        return u;
      },
    });
    url = workerPolicy.createScriptURL(WORKER_URL);
  }
  try {
    return new Worker(url);
  } catch {
    return null;
  }
}

// Fetches and decrypts in the worker, off this page's thread; where no
// worker starts, here, in slices.
function fetchAndDecrypt(url, key) {
  const worker = startWorker();
  if (!worker) return fetchShare(url, key, pacer());
  return new Promise((resolve, reject) => {
    let started = false;
    worker.onmessage = (e) => {
      if (e.data.started) {
        started = true;
        return;
      }
      worker.terminate();
      if (e.data.got) resolve(e.data.got);
      else reject(errorFromMessage(e.data));
    };
    // An error before the worker started is its script not loading: the
    // page does the work itself. After, the share may have been fetched
    // (and a burn share burnt): it is not fetched again.
    worker.onerror = (e) => {
      e.preventDefault();
      worker.terminate();
      if (!started) fetchShare(url, key, pacer()).then(resolve, reject);
      else reject(new Error("the page's worker stopped: " + (e.message || "no reason given")));
    };
    worker.onmessageerror = () => {
      worker.terminate();
      reject(new Error("the page's worker sent what it could not read"));
    };
    worker.postMessage({ url: new URL(url, location.href).href, key });
  });
}

async function open(where, key, meta) {
  const burnt = meta && meta.burn_after_read ? " It could be read only once, so the relay has deleted it." : "";
  const size = meta ? contentSize(meta.size) : NaN;
  say((size > 1024 * 1024 ? "Fetching and decrypting " + formatSize(size) : "Fetching and decrypting") + "…");
  let got;
  try {
    got = await fetchAndDecrypt(where.base + "/v1/shares/" + encodeURIComponent(where.id), key);
  } catch (err) {
    if (err instanceof RelayError) {
      return fail(relayMessage(err, meta && meta.burn_after_read), transient(err) && (() => open(where, key, meta)));
    }
    if (err instanceof UnreadableShare) return fail("The relay sent a share this page cannot read.");
    if (err instanceof DamagedShare) {
      return fail("This share is damaged: its content does not decrypt whole. Ask for it to be shared again." + burnt);
    }
    if (err instanceof WrongKey) {
      return fail("The key in this link does not open this share: the link is damaged or belongs to another share." + burnt);
    }
    // Not the error's own text: a parse error can quote what the relay sent.
    console.error(err);
    return fail("This page failed while opening the share; reload it to try again." + burnt);
  }
  return showContent(where.id, got, meta);
}

async function main() {
  const where = locate();
  const { key, marked } = takeFragment();
  const problem = keyProblem(key, marked);
  if (problem) return fail(problem);
  if (!/^[A-Za-z0-9_-]{22}$/.test(where.id)) {
    return fail("This link does not name a share. Ask for the link again and copy it whole.");
  }
  // Checked before anything is fetched: a key that cannot open anything
  // must not cost a burn-after-read share its one reading.
  const identity = key === key.toLowerCase() ? key.toUpperCase() : key;
  try {
    new Decrypter().addIdentity(identity);
  } catch {
    return fail(MALFORMED);
  }
  // X25519 in age-encryption goes through WebCrypto, which browsers offer
  // only to pages served over HTTPS (or from this machine).
  if (!window.isSecureContext || !globalThis.crypto || !crypto.subtle) {
    return fail("This page needs a secure connection (HTTPS) to decrypt. Open the link over https, or use qiv fetch.");
  }
  return start(where, identity);
}

async function start(where, key) {
  say("Opening the share…");
  let meta;
  try {
    meta = await getJSON(where.base + "/v1/shares/" + encodeURIComponent(where.id) + "/meta");
  } catch (err) {
    return fail(relayMessage(err, false), transient(err) && (() => start(where, key)));
  }
  if (!meta.burn_after_read) return open(where, key, meta);

  // Link previews and crawlers load pages too: a share that burns is
  // fetched only when a person asks for it.
  const facts = [];
  const size = contentSize(meta.size);
  if (!Number.isNaN(size)) facts.push(formatSize(size));
  const expiry = formatExpiry(meta.expires_at);
  if (expiry) facts.push(expiry.toLowerCase());
  say("Ready to reveal" + (facts.length ? " (" + facts.join("; ") + ")" : "") + ".");
  el("reveal").hidden = false;
  el("reveal-button").addEventListener(
    "click",
    () => {
      el("reveal").hidden = true;
      open(where, key, meta);
    },
    { once: true },
  );
}

main();
