// The page's worker: fetches and decrypts a share off the page's thread,
// so a large one never stalls the page. One request per worker.
import { fetchShare, errorToMessage } from "./share.js";

self.onmessage = async (e) => {
  const { url, key } = e.data;
  // From here on the share may be fetched, and a burn share burnt: the page
  // must not fetch it again should this worker fail.
  self.postMessage({ started: true });
  try {
    const got = await fetchShare(url, key);
    // The chunks move to the page rather than being copied.
    self.postMessage({ got }, [...new Set(got.chunks.map((c) => c.buffer))]);
  } catch (err) {
    self.postMessage(errorToMessage(err));
  }
};
