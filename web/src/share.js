// Fetching a share and decrypting it, with nothing of the page in it: the
// page's worker runs it, and the page itself where no worker starts.
import { Decrypter } from "age-encryption";

export class RelayError extends Error {
  constructor(status) {
    super("relay answered " + status);
    this.status = status;
  }
}

// The relay answered with something that is not a share.
export class UnreadableShare extends Error {}
// The key does not open the share.
export class WrongKey extends Error {}
// The key opens it, but its content does not decrypt whole.
export class DamagedShare extends Error {}

// A 404 is the share being gone; anything but a 200 otherwise, or no
// answer at all, is the relay not being reachable.
export async function getJSON(url) {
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

function fromBase64(text) {
  if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(text);
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// Long work on the page's own thread goes in slices of about this many
// milliseconds, handing the thread back in between, so the page keeps
// answering (scrolling, clicks, painting) while a large share is worked on.
const SLICE_MS = 12;

// A timer, not scheduler.yield(): that resumes ahead of the page's other
// tasks, and the page's own timers would wait.
function yieldToPage() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

export function pacer() {
  let since = performance.now();
  return async () => {
    if (performance.now() - since < SLICE_MS) return;
    await yieldToPage();
    since = performance.now();
  };
}

// The ciphertext in pieces of one encrypted chunk: the decrypter then
// decrypts one chunk for each read, not the whole share in one go.
function pieces(bytes) {
  const piece = 64 * 1024 + 16;
  let at = 0;
  return new ReadableStream({
    pull(c) {
      if (at >= bytes.length) return c.close();
      c.enqueue(bytes.subarray(at, at + piece));
      at += piece;
    },
  });
}

// The content's bytes, and whether they are text: valid UTF-8 without NUL
// bytes. Anything else is offered as a file, never rendered.
async function decrypt(decrypter, ciphertext, pace) {
  let out;
  try {
    out = await decrypter.decrypt(pieces(ciphertext));
  } catch {
    throw new WrongKey();
  }
  const reader = out.getReader();
  const chunks = [];
  let size = 0;
  const utf8 = new TextDecoder("utf-8", { fatal: true });
  let isText = true;
  const check = (final, bytes) => {
    try {
      isText = !utf8.decode(bytes, { stream: !final }).includes("\0");
    } catch {
      isText = false;
    }
  };
  for (;;) {
    let r;
    try {
      r = await reader.read();
    } catch {
      throw new DamagedShare();
    }
    if (r.done) break;
    chunks.push(r.value);
    size += r.value.length;
    if (isText) check(false, r.value);
    await pace();
  }
  if (isText) check(true);
  return { chunks, size, isText };
}

// The share at `url` opened with `key` (already checked): {chunks, size,
// isText}. Throws one of the errors
// above. `pace` is awaited between chunks.
export async function fetchShare(url, key, pace = async () => {}) {
  const blob = await getJSON(url);
  let ciphertext;
  try {
    ciphertext = fromBase64(blob.ciphertext);
  } catch {
    throw new UnreadableShare();
  }
  const decrypter = new Decrypter();
  decrypter.addIdentity(key);
  return decrypt(decrypter, ciphertext, pace);
}

// What crosses between the worker and the page: errors by name.
const ERRORS = { RelayError, UnreadableShare, WrongKey, DamagedShare };

export function errorToMessage(err) {
  const name = Object.keys(ERRORS).find((n) => err instanceof ERRORS[n]);
  return { error: name || "Error", status: err && err.status, message: String(err && err.message) };
}

export function errorFromMessage(m) {
  if (m.error === "RelayError") return new RelayError(m.status);
  return ERRORS[m.error] ? new ERRORS[m.error]() : new Error(m.message);
}
