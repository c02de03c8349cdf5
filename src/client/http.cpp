// One relay exchange on libcurl. An exchange drives its transfer through a
// multi handle so that it can wait on the socket and on the caller's context
// at once: a cancel wakes it immediately, a deadline bounds every wait.
// DNS answers and TLS sessions are shared by the whole process; connections
// by the exchanges of one thread (libcurl does not share connections across
// concurrent threads), through that thread's own multi handle.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "base/slashes.h"
#include "base/unique.h"
#include "client/client.h"
#include "sigauth/sigauth.h"

namespace qiv::client {
namespace {

struct Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Shared*>(user)->locks[data].lock();
}
void unlockShared(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }

Shared& shared() {
  static Shared* s = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* st = new Shared;  // lives as long as the process
    st->share = curl_share_init();
    curl_share_setopt(st->share, CURLSHOPT_LOCKFUNC, lockShared);
    curl_share_setopt(st->share, CURLSHOPT_UNLOCKFUNC, unlockShared);
    curl_share_setopt(st->share, CURLSHOPT_USERDATA, st);
    curl_share_setopt(st->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(st->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return st;
  }();
  return *s;
}

struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

// The multi handle behind a cancel watch: the watch may fire on another
// thread while the exchange ends, so the handle is reached only under the
// lock and cleared before it is freed.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
};

struct Answer {
  Bytes body;
  std::size_t cap = 0;
  bool too_large = false;
  CURL* easy = nullptr;
};

std::size_t onData(char* data, std::size_t, std::size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  if (a->body.empty()) {
    curl_off_t declared = -1;
    curl_easy_getinfo(a->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared > static_cast<curl_off_t>(a->cap)) {
      a->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    // Sized once from the declared length: a large answer is never copied
    // while it grows.
    if (declared > 0) a->body.reserve(static_cast<std::size_t>(declared));
  }
  if (n > a->cap - a->body.size()) {
    a->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  a->body.insert(a->body.end(), p, p + n);
  return n;
}

// "Get", "Post", "Delete": the method as error texts name it.
std::string methodWord(std::string_view method) {
  std::string w = base::LowerASCII(method);
  if (!w.empty()) w[0] = base::UpperASCII(w[0]);
  return w;
}

// Header names in canonical form: upper case after a dash and at the start.
std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? base::UpperASCII(c) : base::LowerASCII(c);
    upper = c == '-';
  }
  return out;
}

// The thread's multi handle, which keeps its connections for the next
// exchange on the same thread.
CURLM* threadMulti() {
  thread_local base::UniquePtr<CURLM, curl_multi_cleanup> multi(curl_multi_init());
  return multi.get();
}

// The URL as error texts show it: a password in it is not repeated.
std::string redacted(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const auto host_begin = scheme_end + 3;
  const auto at = url.find('@', host_begin);
  const auto slash = url.find('/', host_begin);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return url;
  const auto colon = url.find(':', host_begin);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

// Header values go out as they are: a line break or other control byte in
// one would add headers, or a whole request, of the sender's choosing.
bool cleanHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

std::string mibText(std::size_t n) {
  if (n % (1 << 20) == 0) return std::to_string(n >> 20) + " MiB";
  return std::to_string(n) + " bytes";
}

}  // namespace

Client New(std::string_view server, const identity::Identity* id) {
  server = base::TrimTrailingSlashes(server);
  Client c;
  c.BaseURL = std::string(server);
  c.LocalIdentity = id;
  return c;
}

namespace {

// The request body as curl pulls it from a stream; a failure of the stream
// is kept to be reported instead of curl's "aborted by callback".
struct Upload {
  const BodyStream* stream = nullptr;
  std::optional<base::Error> error;
};

// curl rewinds an upload when it must send it again (a kept-alive
// connection that turned out closed): only back to the start, which a stream
// supports by making its body anew.
int onSeek(void* user, curl_off_t offset, int origin) {
  auto* up = static_cast<Upload*>(user);
  if (offset != 0 || origin != SEEK_SET || !up->stream->rewind) return CURL_SEEKFUNC_CANTSEEK;
  return up->stream->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

std::size_t onUpload(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  auto got = up->stream->read(std::span(reinterpret_cast<std::uint8_t*>(buf), size * n));
  if (!got) {
    up->error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// curl's transfer counts, passed on to the caller's progress observer.
int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  const auto& fn = *static_cast<const base::ProgressFn*>(user);
  const auto n = [](curl_off_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : std::uint64_t{0}; };
  fn(base::Progress{n(ulnow), n(ultotal), n(dlnow), n(dltotal), false});
  return 0;
}

// Failures of the transport that a relay restarting, or a connection cut
// on the way, causes; TLS and protocol failures are not among them.
bool unreachable(CURLcode r) {
  switch (r) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT: return true;
    default: return false;
  }
}

base::Status exchange(const Client& c, const base::Context& ctx, std::string_view method, std::string_view path,
                      const Bytes* body, const BodyStream* stream, bool sign, const Headers* extra,
                      const Decoder& decode, std::size_t cap) {
  Shared& sh = shared();
  const std::string url = c.BaseURL + std::string(path);
  const std::string what = methodWord(method) + " " + base::Quote(redacted(url)) + ": ";

  base::UniquePtr<CURLU, curl_url_cleanup> u(curl_url());
  if (u == nullptr) return base::Fail("out of memory");
  if (const CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); uc != CURLUE_OK)
    return base::Fail("parse " + base::Quote(redacted(url)) + ": " + curl_url_strerror(uc));
  CurlString scheme, upath, query;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0);
  const std::string_view sch = scheme.p != nullptr ? scheme.p : "";
  if (sch != "http" && sch != "https") return base::Fail(what + "unsupported protocol scheme " + base::Quote(sch));

  base::UniquePtr<curl_slist, curl_slist_free_all> headers;
  auto addHeader = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
  if (body != nullptr || stream != nullptr) addHeader("Content-Type: application/json");
  if (extra != nullptr) {
    for (const auto& [name, value] : *extra) {
      if (sign && base::EqualFoldASCII(name, "Authorization")) continue;  // the signature wins
      if (!cleanHeaderValue(value)) return base::Fail(canonicalHeader(name) + " contains a control character; nothing sent");
      addHeader(canonicalHeader(name) + ": " + value);
    }
  }
  if (sign) {
    if (c.LocalIdentity == nullptr) return base::Fail(identity::ErrNoIdentity());
    curl_url_get(u.get(), CURLUPART_PATH, &upath.p, 0);
    std::string target = upath.p != nullptr ? upath.p : "/";
    if (curl_url_get(u.get(), CURLUPART_QUERY, &query.p, 0) == CURLUE_OK && query.p != nullptr) target += "?" + std::string(query.p);
    const std::span<const std::uint8_t> signed_body = body != nullptr ? std::span<const std::uint8_t>(*body) : std::span<const std::uint8_t>();
    addHeader("Authorization: " + sigauth::Sign(c.LocalIdentity->SignSeed, c.LocalIdentity->ID(), method, target, signed_body,
                                                base::Now()));
  }
  addHeader("Expect:");  // no 100-continue round trip before large bodies

  base::UniquePtr<CURL, curl_easy_cleanup> easy(curl_easy_init());
  if (easy == nullptr) return base::Fail("out of memory");
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Answer answer;
  answer.cap = cap == 0 ? c.MaxAnswer : std::min(cap, c.MaxAnswer);
  answer.easy = e;
  curl_easy_setopt(e, CURLOPT_SHARE, sh.share);
  curl_easy_setopt(e, CURLOPT_CURLU, u.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects never downgrade https, and never carry credentials: a signed
  // request or one with a delete token is answered by its 3xx instead.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, sch == "https" ? "https" : "http,https");
  const bool credentials = sign || (extra != nullptr && !extra->empty());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, credentials ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "qiv");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  // The certificate roots OpenSSL-based tools honour, as curl's own command
  // does; libcurl alone reads no environment for them.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') curl_easy_setopt(e, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') curl_easy_setopt(e, CURLOPT_CAPATH, d);
  Upload upload{stream, std::nullopt};
  if (stream != nullptr) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(stream->size));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onUpload);
    curl_easy_setopt(e, CURLOPT_READDATA, &upload);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &upload);
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  } else if (body != nullptr) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  } else if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }

  const base::ProgressFn* progress = ctx.ProgressObserver();
  if (progress != nullptr) {
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, const_cast<base::ProgressFn*>(progress));
  }

  CURLM* multi = threadMulti();
  if (multi == nullptr) return base::Fail("out of memory");
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  curl_multi_add_handle(multi, e);
  std::optional<base::Error> stopped;
  {
    const auto watch = ctx.OnCancel([waker] { waker->Wake(); });
    const auto limit = std::chrono::steady_clock::now() + c.Timeout;
    for (;;) {
      int running = 0;
      if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        stopped = base::Error(what + curl_multi_strerror(mc));
        break;
      }
      if (running == 0) break;
      if (auto err = ctx.Err()) {
        stopped = base::Error(what + err->message(), err->kind());
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= limit) {
        const auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(c.Timeout).count() / 1000.0;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g", secs);
        stopped = base::Error(what + "no complete answer within " + buf + "s (per-request time limit)");
        break;
      }
      auto until = limit;
      if (const auto d = ctx.Deadline(); d && *d < until) until = *d;
      const auto wait = std::clamp<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1, 1, 1000);
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
    }
  }
  CURLcode result = CURLE_OK;
  if (!stopped) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi, e);
  if (progress != nullptr) (*progress)(base::Progress{.finished = true});
  {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }

  if (stopped) return base::Fail(*stopped);
  if (upload.error) return base::Fail(*upload.error);
  if (answer.too_large) return base::Fail(what + "answer larger than " + mibText(answer.cap) + ", not read");
  // curl's text may quote what the relay sent (a redirect's target, a
  // malformed status line): after a redirect only curl's own words for the
  // failure, and shown escaped in any case.
  if (result != CURLE_OK) {
    long redirects = 0;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_COUNT, &redirects);
    const bool own_words = errbuf[0] == '\0' || redirects > 0;
    return base::Fail(base::Error(what + base::EscapeControls(own_words ? curl_easy_strerror(result) : errbuf),
                                 unreachable(result) ? &kUnreachable : nullptr));
  }

  if (status / 100 == 2) {
    if (decode && !answer.body.empty()) return decode(answer.body);
    return {};
  }
  return base::Fail(APIError(static_cast<int>(status), DecodeErrorText(base::AsText(answer.body))));
}

}  // namespace

base::Status Client::Do(const base::Context& ctx, std::string_view method, std::string_view path, const Bytes* body,
                        bool sign, const Headers* extra, const Decoder& decode, std::size_t cap) const {
  return exchange(*this, ctx, method, path, body, nullptr, sign, extra, decode, cap);
}

base::Status Client::Do(const base::Context& ctx, std::string_view method, std::string_view path,
                        const BodyStream& body, const Decoder& decode, std::size_t cap) const {
  return exchange(*this, ctx, method, path, nullptr, &body, false, nullptr, decode, cap);
}

}  // namespace qiv::client
