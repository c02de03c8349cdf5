// The page a share link opens: it reads the key from the link's fragment,
// which browsers never send, fetches the ciphertext from the relay that
// served this page and decrypts it here. Everything the share holds is
// shown as text (textContent), never parsed as markup.
import { Decrypter } from "age-encryption";

const el = (id) => document.getElementById(id);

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
// for a retry.
function takeFragmentKey() {
  let key = location.hash.slice(1);
  if (location.hash) history.replaceState(history.state, "", location.pathname + location.search);
  try {
    key = decodeURIComponent(key);
  } catch {}
  return key.trim();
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

class RelayError extends Error {
  constructor(status) {
    super("relay answered " + status);
    this.status = status;
  }
}

// A 404 is the share being gone; anything but a 200 otherwise, or no
// answer at all, is the relay not being reachable.
async function getJSON(url) {
  let res;
  try {
    res = await fetch(url, { cache: "no-store", credentials: "omit", referrerPolicy: "no-referrer" });
  } catch {
    throw new RelayError(0);
  }
  if (res.status !== 200) throw new RelayError(res.status);
  try {
    return await res.json();
  } catch {
    throw new RelayError(res.status);
  }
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

function fromBase64(text) {
  if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(text);
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function formatSize(n) {
  if (n < 1024) return n + " bytes";
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + " KiB";
  return (n / 1024 / 1024).toFixed(1) + " MiB";
}

function formatExpiry(iso) {
  const when = new Date(iso);
  if (Number.isNaN(when.getTime())) return "";
  return "Expires " + when.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

function showContent(id, bytes, meta) {
  const text = new TextDecoder().decode(bytes);
  el("content").textContent = text;
  const details = [];
  if (meta) {
    const expiry = formatExpiry(meta.expires_at);
    if (expiry) details.push(expiry);
  }
  details.push(formatSize(bytes.length));
  if (meta && meta.burn_after_read) details.push("deleted from the relay now that it has been read");
  el("details").textContent = details.join(" · ");
  el("share").hidden = false;
  say("Decrypted in your browser.", "done");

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
  el("download").addEventListener("click", () => {
    const url = URL.createObjectURL(new Blob([bytes], { type: "application/octet-stream" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = "share-" + id + ".txt";
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  });
}

async function open(where, key, meta) {
  say("Fetching and decrypting…");
  let blob;
  try {
    blob = await getJSON(where.base + "/v1/shares/" + encodeURIComponent(where.id));
  } catch (err) {
    return fail(relayMessage(err, meta && meta.burn_after_read), transient(err) && (() => open(where, key, meta)));
  }
  let ciphertext;
  try {
    ciphertext = fromBase64(blob.ciphertext);
  } catch {
    return fail("The relay sent a share this page cannot read.");
  }
  const d = new Decrypter();
  try {
    d.addIdentity(key);
  } catch {
    return fail("The key in this link is malformed. Ask for the link again and copy it whole.");
  }
  let plain;
  try {
    plain = await d.decrypt(ciphertext);
  } catch {
    const burnt = meta && meta.burn_after_read ? " It could be read only once, so the relay has deleted it." : "";
    return fail("The key in this link does not open this share: the link is damaged or belongs to another share." + burnt);
  }
  showContent(where.id, plain, meta || blob);
}

async function main() {
  const where = locate();
  const key = takeFragmentKey();
  if (!key) {
    return fail(
      "This link has no key: it should end with #AGE-SECRET-KEY-1…. Open the whole link again (this page takes the " +
        "key out of the address bar once it has read it), or ask for it.",
    );
  }
  if (!/^AGE-SECRET-KEY-1[02-9AC-HJ-NP-Z]{58}$/i.test(key)) {
    return fail("The key in this link is malformed. Ask for the link again and copy it whole.");
  }
  if (!/^[A-Za-z0-9_-]{22}$/.test(where.id)) {
    return fail("This link does not name a share. Ask for the link again and copy it whole.");
  }
  // X25519 in age-encryption goes through WebCrypto, which browsers offer
  // only to pages served over HTTPS (or from this machine).
  if (!window.isSecureContext || !globalThis.crypto || !crypto.subtle) {
    return fail("This page needs a secure connection (HTTPS) to decrypt. Open the link over https, or use qiv fetch.");
  }
  return start(where, key);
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
  const expiry = formatExpiry(meta.expires_at);
  say("Ready to reveal (" + formatSize(meta.size) + (expiry ? "; " + expiry.toLowerCase() : "") + ").");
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
