/*
 * Runs an HTTP/1.x server on several threads, each with its own epoll set and its own linked list
 * of connections. A thread accepts from the shared listening socket and hands the new connection,
 * through a locked inbox, to a worker picked in turn, which serves it from then on. There each
 * readiness event drives one loop: write pending output, parse buffered input, call the handler,
 * append the answer, and read again until the socket is drained. Bind must succeed before Run,
 * which blocks until Stop sets a flag and wakes the workers, and their connections have finished
 * or timed out.
 */
#include "relay/http.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/text.h"

namespace qiv::relay::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16 << 10;
constexpr std::size_t kBodyReadChunk = 256 << 10;
// Pipelined requests are answered until this much output waits; then the
// connection is written out before more is read.
constexpr std::size_t kOutHighWater = 256 << 10;
// Buffers that grew past this for one large request are given back.
constexpr std::size_t kKeepCapacity = 64 << 10;
constexpr std::size_t kMaxChunkLine = 1024;
// After a refusal the client may still be sending; reading (and dropping)
// its data for a moment keeps our answer from being lost to a reset.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr int kMaxEvents = 128;
constexpr int kAcceptBatch = 64;

bool IsTchar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the string's terminator, so without the test for 0 a NUL byte would pass.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTchar); }

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list holds `token` (case-insensitive).
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    // For "keep-alive, Close" the first pass compares "keep-alive" and the second the trimmed
    // "Close". The last item has no comma, and substr with npos takes the rest.
    if (base::EqualFoldASCII(TrimOWS(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// Bytes in [begin, end) of one allocation that is kept between requests.
class Buffer {
 public:
  // The view points into the allocation: prepare, append and trim may move or free it, while
  // consume leaves the bytes where they are.
  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for n more bytes at the end.
  char* prepare(std::size_t n) {
    // Tries the free tail, then sliding the live bytes to the front, then a new allocation. With
    // cap_ 4096, begin_ 3000 and end_ 4000, a call for 2000 bytes does not fit the tail of 96 but
    // fits once the 1000 live bytes are moved.
    if (cap_ - end_ >= n) return data_.get() + end_;
    const std::size_t used = size();
    if (cap_ - used >= n && begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, used);
    } else {
      // Doubling keeps the copying low over many appends; used + n covers a single piece larger
      // than that.
      const std::size_t cap = std::max({cap_ * 2, used + n, std::size_t{4096}});
      auto fresh = std::make_unique_for_overwrite<char[]>(cap);
      if (used > 0) std::memcpy(fresh.get(), data_.get() + begin_, used);
      data_ = std::move(fresh);
      cap_ = cap;
    }
    begin_ = 0;
    end_ = used;
    return data_.get() + end_;
  }
  // n must not exceed what the last prepare made room for.
  void commit(std::size_t n) { end_ += n; }
  void append(std::string_view s) {
    std::memcpy(prepare(s.size()), s.data(), s.size());
    commit(s.size());
  }
  void append_number(std::size_t n) {
    // The largest 64-bit number has 20 digits, so to_chars cannot run out of room.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    append(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  }
  void trim() {
    // Only an empty buffer may be freed. consume has then put both offsets back to 0, which agrees
    // with a cap_ of 0.
    if (empty() && cap_ > kKeepCapacity) {
      data_.reset();
      cap_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

// A chunked body cycles through kChunkSize, kChunkData and kChunkEnd until a size of zero leads to
// kTrailer. That path and kBody both return to kHead when the request is complete.
enum class Phase { kHead, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailer };
// What a connection waits for; each has its own timeout.
enum class Wait { kNone, kIdle, kRead, kWrite, kLinger };

// One client connection, freed by Worker::Close, which first unlinks it from its worker's list
// through prev and next.
struct Conn {
  int fd = -1;
  Buffer in, out;
  Request req;
  Phase phase = Phase::kHead;
  std::size_t scan = 0;       // head bytes already searched for line ends
  // Counts trailer lines too, starting from the 0 that the finished head leaves.
  std::size_t lines = 0;      // lines of the head seen so far
  std::size_t remaining = 0;  // body or chunk bytes still to come
  int refusal = 0;            // the status of a request that cannot be served
  bool keep_alive = true;
  bool close_after = false;  // close once the output is written
  bool read_eof = false;
  bool lingering = false;
  // SetWait renews the deadline only when this changes, so putting kNone here makes the next wait
  // start a new one.
  Wait wait = Wait::kNone;
  Clock::time_point deadline;
  Conn* prev = nullptr;
  Conn* next = nullptr;
};

// kRefused leaves the status in Conn::refusal. Its answer closes the connection, since after a
// malformed request the start of the next one is unknown.
enum class Step { kNeedMore, kRequest, kRefused };

void ResetRequest(Request& r) {
  r.method.clear();
  r.target.clear();
  r.minor_version = 1;
  r.headers.clear();
  r.body.clear();
  // clear() keeps the capacity, so one large upload would otherwise hold its memory as long as the
  // connection lives.
  if (r.body.capacity() > kKeepCapacity) r.body.shrink_to_fit();
}

}  // namespace

bool Request::has_header(std::string_view name) const { return find_header(name) != nullptr; }

std::string Request::get_header_value(std::string_view name) const {
  const std::string* v = find_header(name);
  return v != nullptr ? *v : std::string();
}

// The first of several headers with the same name wins. The pointer refers into headers and ends
// with the next change to them.
const std::string* Request::find_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return &v;
  }
  return nullptr;
}

// Replaces a header whose name matches in any case, keeping its place and spelling, so setting it
// twice does not send it twice.
void Response::set_header(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

void Response::set_content(std::string content, std::string_view type) {
  body = std::move(content);
  content_type = type;
}

namespace {

// One event loop. While it runs, other threads write only to the inbox, through Give; the
// connection list and res_ belong to the loop's own thread and need no lock.
class Worker {
 public:
  Worker(Server::Impl& srv, int index);
  ~Worker();
  bool ok() const { return ep_ >= 0; }
  void Loop();
  // Takes a connection accepted by another worker.
  void Give(Conn* c);
  void CloseAll();

 private:
  void Accept();
  void Adopt();
  void Register(Conn* c);
  void OnEvent(Conn* c, std::uint32_t ev);
  void Drive(Conn& c, bool peer_closing);
  bool Flush(Conn& c);
  Step Parse(Conn& c);
  Step ParseHead(Conn& c, std::string_view head);
  Step Refuse(Conn& c, int status) {
    c.refusal = status;
    return Step::kRefused;
  }
  void Serve(Conn& c);
  void Answer(Conn& c, const Response& res, bool close, bool head_only);
  void BeginClose(Conn& c);
  void Linger(Conn& c);
  void Close(Conn* c);
  void SetWait(Conn& c, Wait w, Clock::time_point now);
  void Sweep(Clock::time_point now);

  Server::Impl& srv_;
  const int index_;
  int ep_ = -1;
  Conn* head_ = nullptr;  // this worker's connections
  std::size_t count_ = 0;
  bool draining_ = false;
  bool accept_paused_ = false;
  Clock::time_point drain_deadline_;
  Response res_;  // reused for every answer

  std::mutex inbox_mu_;
  std::vector<Conn*> inbox_;
  // Lets Adopt skip the mutex on a pass where nothing was handed over.
  std::atomic<bool> has_inbox_{false};
};

// Distinct addresses that tag the listening socket and the wake-up event.
char g_listen_tag, g_wake_tag;

}  // namespace

// State shared by the workers. Limits, handlers and the worker list stay unchanged while the
// threads run, so they are read without a lock. The handlers are called from several threads at
// once.
struct Server::Impl {
  Limits limits;
  int threads;
  Handlers handlers;
  int listen_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<unsigned> next_worker{0};
  std::atomic<std::size_t> open_connections{0};
  std::vector<std::unique_ptr<Worker>> workers;

  // Needs at least one worker, as it divides by their number. With three, counts 0 to 5 give
  // workers 0, 1, 2, 0, 1, 2. Relaxed order is enough because the counter guards no other data.
  Worker& Pick() { return *workers[next_worker.fetch_add(1, std::memory_order_relaxed) % workers.size()]; }
};

namespace {

Worker::Worker(Server::Impl& srv, int index) : srv_(srv), index_(index) {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) return;
  epoll_event lev{};
  // Exclusive: one new connection wakes one waiting worker, not all.
  lev.events = EPOLLIN | EPOLLEXCLUSIVE;
  lev.data.ptr = &g_listen_tag;
  epoll_event wev{};
  // Edge-triggered, because the eventfd is never read back: one write wakes each worker once,
  // while level-triggered it would make every later epoll_wait return at once.
  wev.events = EPOLLIN | EPOLLET;
  wev.data.ptr = &g_wake_tag;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, srv_.listen_fd, &lev) != 0 ||
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, srv_.wake_fd, &wev) != 0) {
    ::close(ep_);
    ep_ = -1;
  }
}

Worker::~Worker() {
  CloseAll();
  if (ep_ >= 0) ::close(ep_);
}

void Worker::CloseAll() {
  // Brings in connections still in the inbox, so that they are closed and freed too.
  Adopt();
  while (head_ != nullptr) Close(head_);
}

void Worker::Give(Conn* c) {
  {
    std::lock_guard lock(inbox_mu_);
    inbox_.push_back(c);
    // Set under the lock, so an Adopt running at the same time cannot clear the flag and miss this
    // entry.
    has_inbox_.store(true, std::memory_order_release);
  }
  // Registered after it is in the inbox, so its first event finds it there.
  epoll_event ev{};
  // Registered once for both directions, so no state change needs another epoll_ctl. In return
  // Drive must go on until the socket is full or drained, as an edge is not repeated.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = c;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd, &ev);
}

void Worker::Adopt() {
  if (!has_inbox_.load(std::memory_order_acquire)) return;
  std::vector<Conn*> taken;
  {
    std::lock_guard lock(inbox_mu_);
    taken.swap(inbox_);
    has_inbox_.store(false, std::memory_order_relaxed);
  }
  for (Conn* c : taken) {
    c->next = head_;
    if (head_ != nullptr) head_->prev = c;
    head_ = c;
    ++count_;
  }
}

void Worker::Accept() {
  // The batch limit lets other connections have their turn during a burst. The listening socket is
  // level-triggered and reports again whatever is left.
  for (int i = 0; i < kAcceptBatch; ++i) {
    const int fd = ::accept4(srv_.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the socket would stay readable and spin us;
        // listen again at the next sweep.
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, srv_.listen_fd, nullptr);
        // Also tells Loop that the socket has already left the epoll set, so draining does not
        // remove it again.
        accept_paused_ = true;
      }
      return;
    }
    // Past the cap a connection is closed at once: descriptors and buffers
    // stay bounded however many clients pile up.
    if (srv_.open_connections.fetch_add(1, std::memory_order_relaxed) >= srv_.limits.max_connections) {
      // Adding first and taking back keeps the cap exact while several workers accept: with a cap
      // of 100, the connection that reads 99 gets in and the one that reads 100 is closed.
      srv_.open_connections.fetch_sub(1, std::memory_order_relaxed);
      ::close(fd);
      continue;
    }
    // Head and body often leave in one write, but a small answer must never
    // wait for the client's delayed ACK.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* c = new Conn;
    c->fd = fd;
    c->wait = Wait::kIdle;
    // Set before the hand-over, so a client that never sends a byte still times out.
    c->deadline = Clock::now() + srv_.limits.idle_timeout;
    // Round robin, so that a burst of connections spreads over every worker.
    srv_.Pick().Give(c);
  }
}

// Frees c, so callers must return at once or, like Sweep, have read next before. c must already be
// in this worker's list, or the count and links would go wrong.
void Worker::Close(Conn* c) {
  ::close(c->fd);  // also leaves the epoll set
  srv_.open_connections.fetch_sub(1, std::memory_order_relaxed);
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (head_ == c) head_ = c->next;
  --count_;
  delete c;
}

void Worker::SetWait(Conn& c, Wait w, Clock::time_point now) {
  // A client that sends its head byte by byte stays in kRead and so cannot push its deadline back.
  if (c.wait == w) return;  // the running deadline stands
  c.wait = w;
  const auto& l = srv_.limits;
  switch (w) {
    case Wait::kIdle: c.deadline = now + l.idle_timeout; break;
    case Wait::kRead: c.deadline = now + l.read_timeout; break;
    case Wait::kWrite: c.deadline = now + l.write_timeout; break;
    case Wait::kLinger: c.deadline = now + kLinger; break;
    case Wait::kNone: break;
  }
}

void Worker::OnEvent(Conn* c, std::uint32_t ev) {
  if (c->lingering) return Linger(*c);
  if ((ev & EPOLLERR) != 0) return Close(c);
  // A short read normally means the socket is drained; not when the peer's
  // FIN may be waiting behind the data.
  Drive(*c, (ev & (EPOLLRDHUP | EPOLLHUP)) != 0);
}

// False means the connection can no longer be written. True means either that everything went out
// or that the socket is full, and out.empty() tells which.
bool Worker::Flush(Conn& c) {
  while (!c.out.empty()) {
    const auto v = c.out.view();
    // Without MSG_NOSIGNAL, writing to a peer that has gone raises SIGPIPE, which by default ends
    // the process.
    const ssize_t n = ::send(c.fd, v.data(), v.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.consume(static_cast<std::size_t>(n));
      // The write timeout bounds a stall, not a large answer to a slow reader.
      if (c.wait == Wait::kWrite) c.deadline = Clock::now() + srv_.limits.write_timeout;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  c.out.trim();
  return true;
}

// Reads, answers and writes until the connection must wait for its peer.
void Worker::Drive(Conn& c, bool peer_closing) {
  // Turns false when a read shows the socket drained. Only then may the loop settle down to wait
  // for input, since no new edge comes for data already there.
  bool maybe_more = true;
  for (;;) {
    if (!Flush(c)) return Close(&c);
    if (!c.out.empty()) return SetWait(c, Wait::kWrite, Clock::now());
    // Reached only with the output empty, so the last answer is written before the connection is
    // shut down.
    if (c.close_after) return BeginClose(c);

    bool answered = false;
    while (!c.close_after && c.out.size() < kOutHighWater) {
      const Step s = Parse(c);
      if (s == Step::kNeedMore) break;
      answered = true;
      if (s == Step::kRequest) {
        Serve(c);
      } else {
        res_ = Response{};
        srv_.handlers.refuse(c.refusal, res_);
        // Set after the handler, so the status sent is the parser's whatever the handler stored.
        res_.status = c.refusal;
        Answer(c, res_, true, false);
        srv_.handlers.log(c.req, res_, 0);
      }
    }
    if (answered || !c.out.empty()) continue;  // a 100 Continue also goes out now

    // Checked after parsing, so complete requests that came before the peer's end of stream are
    // still answered.
    if (c.read_eof) return Close(&c);  // what is left can never complete
    if (!maybe_more) {
      // The phase counts because body bytes leave the input buffer at once: in the middle of a
      // body that buffer is empty, yet the read timeout must apply.
      const bool partial = !c.in.empty() || c.phase != Phase::kHead || c.scan > 0;
      return SetWait(c, partial ? Wait::kRead : Wait::kIdle, Clock::now());
    }
    std::size_t want = kReadChunk;
    // With 1 MiB of body left this reads up to 256 KiB, and with 40 KiB left exactly 40 KiB. A
    // nearly finished body falls back to the small chunk, which may also take in the next request.
    if ((c.phase == Phase::kBody || c.phase == Phase::kChunkData) && c.remaining > want) {
      want = std::min(c.remaining, kBodyReadChunk);
    }
    char* p = c.in.prepare(want);
    const ssize_t n = ::recv(c.fd, p, want, 0);
    if (n > 0) {
      c.in.commit(static_cast<std::size_t>(n));
      // A short read means the socket is drained and saves the recv that would only report EAGAIN.
      // When the peer is closing, the end of stream must still be read.
      if (static_cast<std::size_t>(n) < want) maybe_more = peer_closing;
      if (c.wait == Wait::kIdle) {
        // A request has begun, unless all that came is the stray line ends
        // the parser skips: those must not keep an idle connection alive.
        const std::string_view got(p, static_cast<std::size_t>(n));
        if (got.find_first_not_of("\r\n") != std::string_view::npos) c.wait = Wait::kNone;
      } else if (c.wait == Wait::kRead && (c.phase == Phase::kBody || c.phase == Phase::kChunkData)) {
        c.deadline = Clock::now() + srv_.limits.read_timeout;  // a body that keeps coming
      }
      continue;
    }
    if (n == 0) {
      c.read_eof = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      maybe_more = false;
      continue;
    }
    return Close(&c);
  }
}

// Moves through the phases until a request is complete, refused or short of bytes. All progress is
// kept in the connection, so a request split over many reads resumes where it stopped.
Step Worker::Parse(Conn& c) {
  const Limits& l = srv_.limits;
  for (;;) {
    switch (c.phase) {
      case Phase::kHead: {
        if (c.scan == 0) {
          // Stray line ends between requests are tolerated.
          std::size_t skip = 0;
          const auto v = c.in.view();
          while (skip < v.size() && (v[skip] == '\r' || v[skip] == '\n')) ++skip;
          c.in.consume(skip);
        }
        const auto v = c.in.view();
        for (;;) {
          const auto nl = v.find('\n', c.scan);
          if (nl == std::string_view::npos) {
            // The limits also hold for a line whose end has not come, or input without a line feed
            // could grow the buffer without bound.
            if (c.lines == 0 && v.size() > l.max_request_line) return Refuse(c, 414);
            if (v.size() > l.max_head) return Refuse(c, 431);
            return Step::kNeedMore;
          }
          if (c.lines == 0 && nl > l.max_request_line) return Refuse(c, 414);
          // For "GET / HTTP/1.1", "Host: a" and an empty line, each ended by CRLF, the line feeds
          // at 15, 24 and 26 move scan to 16, 25 and 27. At the last one only a CR lies between,
          // so the head is 27 bytes long.
          const bool empty = nl == c.scan || (nl == c.scan + 1 && v[c.scan] == '\r');
          c.scan = nl + 1;
          if (c.scan > l.max_head) return Refuse(c, 431);
          if (empty && c.lines > 0) break;
          // The extra one is the request line. The closing empty line leaves the loop before it is
          // counted.
          if (++c.lines > l.max_header_lines + 1) return Refuse(c, 431);
        }
        const std::size_t head_len = c.scan;
        c.scan = 0;
        c.lines = 0;
        const Step s = ParseHead(c, v.substr(0, head_len));
        c.in.consume(head_len);
        // Here kNeedMore means that a body follows. Parsing goes on in the new phase, as its first
        // bytes may already be buffered.
        if (s != Step::kNeedMore) return s;
        break;
      }
      case Phase::kBody:
      case Phase::kChunkData: {
        const auto v = c.in.view();
        // Bytes beyond the body belong to the next pipelined request and stay in the buffer.
        const std::size_t take = std::min(c.remaining, v.size());
        c.req.body.append(v.data(), take);
        c.in.consume(take);
        c.remaining -= take;
        if (c.remaining > 0) return Step::kNeedMore;
        if (c.phase == Phase::kBody) {
          c.phase = Phase::kHead;
          return Step::kRequest;
        }
        c.phase = Phase::kChunkEnd;
        break;
      }
      case Phase::kChunkSize: {
        const auto v = c.in.view();
        const auto nl = v.find('\n');
        if (nl == std::string_view::npos) {
          if (v.size() > kMaxChunkLine) return Refuse(c, 400);
          return Step::kNeedMore;
        }
        std::string_view line = v.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Chunk extensions are dropped: "1a;name=x" leaves "1a", a size of 26.
        line = TrimOWS(line.substr(0, line.find(';')));
        std::size_t size = 0;
        const auto r = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        // Fifteen hex digits stay below 2^60, so the size cannot overflow. The pointer check
        // refuses trailing characters, as in "1g".
        if (line.empty() || line.size() > 15 || r.ec != std::errc() || r.ptr != line.data() + line.size()) {
          return Refuse(c, 400);
        }
        c.in.consume(nl + 1);
        if (size == 0) {
          c.phase = Phase::kTrailer;
        } else if (size > l.max_body || c.req.body.size() > l.max_body - size) {
          // The limit is tested by subtraction, which cannot overflow: with a maximum of 100 and
          // 80 bytes taken, a chunk of 30 is refused because 80 > 70.
          return Refuse(c, 413);
        } else {
          c.remaining = size;
          c.phase = Phase::kChunkData;
        }
        break;
      }
      case Phase::kChunkEnd: {
        const auto v = c.in.view();
        // A lone CR may be half of a CRLF that the read cut in two, so the next byte decides.
        if (v.empty() || (v[0] == '\r' && v.size() < 2)) return Step::kNeedMore;
        if (v[0] == '\n') {
          c.in.consume(1);
        } else if (v.starts_with("\r\n")) {
          c.in.consume(2);
        } else {
          return Refuse(c, 400);
        }
        c.phase = Phase::kChunkSize;
        break;
      }
      case Phase::kTrailer: {
        // Trailer fields are read and dropped.
        const auto v = c.in.view();
        const auto nl = v.find('\n');
        if (nl == std::string_view::npos) {
          if (v.size() > l.max_request_line) return Refuse(c, 431);
          return Step::kNeedMore;
        }
        c.in.consume(nl + 1);
        // v is still readable after consume, which only moves offsets.
        if (nl == 0 || (nl == 1 && v[0] == '\r')) {
          c.phase = Phase::kHead;
          c.lines = 0;
          return Step::kRequest;
        }
        if (++c.lines > l.max_header_lines) return Refuse(c, 431);
        break;
      }
    }
  }
}

// Fills c.req from a complete head and sets up reading the body; kNeedMore
// when a body follows, kRequest when there is none.
Step Worker::ParseHead(Conn& c, std::string_view head) {
  Request& req = c.req;
  ResetRequest(req);
  const auto next_line = [&head]() {
    const auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };

  const std::string_view start = next_line();
  const auto sp1 = start.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : start.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Refuse(c, 400);
  // A third space ends up in version, which then matches neither known form and gives 400.
  const std::string_view method = start.substr(0, sp1), target = start.substr(sp1 + 1, sp2 - sp1 - 1),
                         version = start.substr(sp2 + 1);
  if (!IsToken(method) || target.empty()) return Refuse(c, 400);
  for (char ch : target) {
    const auto u = static_cast<unsigned char>(ch);
    if (u <= 0x20 || u == 0x7f) return Refuse(c, 400);
  }
  req.method = method;
  req.target = target;
  if (version == "HTTP/1.1") {
    req.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    req.minor_version = 0;
  } else {
    return Refuse(c, 400);
  }

  while (!head.empty()) {
    const std::string_view line = next_line();
    if (line.empty()) break;
    // Folded continuation lines are obsolete and a smuggling risk.
    if (line[0] == ' ' || line[0] == '\t') return Refuse(c, 400);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // not a field: ignored
    const std::string_view name = line.substr(0, colon), value = TrimOWS(line.substr(colon + 1));
    // This also refuses a blank before the colon, as in "Host : a".
    if (!IsToken(name)) return Refuse(c, 400);
    for (char ch : value) {
      const auto u = static_cast<unsigned char>(ch);
      if ((u < 0x20 && ch != '\t') || u == 0x7f) return Refuse(c, 400);
    }
    req.headers.emplace_back(name, value);
  }

  bool close = false, keep = false, chunked = false, has_length = false, expect_continue = false;
  std::size_t length = 0;
  for (const auto& [name, value] : req.headers) {
    if (base::EqualFoldASCII(name, "Connection")) {
      close = close || HasToken(value, "close");
      keep = keep || HasToken(value, "keep-alive");
    } else if (base::EqualFoldASCII(name, "Transfer-Encoding")) {
      // With another coding, or chunked given twice, this parser could not find the end of the
      // body.
      if (!base::EqualFoldASCII(value, "chunked") || chunked) return Refuse(c, 501);
      chunked = true;
    } else if (base::EqualFoldASCII(name, "Content-Length")) {
      std::size_t n = 0;
      const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
      // Eighteen digits fit in 64 bits. Repeated lengths pass only if equal: 5 and 5 is accepted,
      // 5 and 6 gives 400.
      if (value.empty() || value.size() > 18 || value[0] == '-' || r.ec != std::errc() ||
          r.ptr != value.data() + value.size() || (has_length && n != length)) {
        return Refuse(c, 400);
      }
      has_length = true;
      length = n;
    } else if (base::EqualFoldASCII(name, "Expect")) {
      expect_continue = base::EqualFoldASCII(value, "100-continue");
    }
  }
  // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless told to stay. When both words
  // are given, close wins.
  c.keep_alive = req.minor_version == 1 ? !close : keep && !close;
  // Both framings at once is how requests get smuggled past proxies.
  if (chunked && (has_length || req.minor_version == 0)) return Refuse(c, 400);
  // Refused on the header alone, before the client is told to continue.
  if (has_length && length > srv_.limits.max_body) return Refuse(c, 413);

  const bool body = chunked || length > 0;
  if (!body) return Step::kRequest;
  if (expect_continue && req.minor_version == 1) {
    // Goes behind answers already queued, so the client sees everything in the order of its
    // requests.
    c.out.append("HTTP/1.1 100 Continue\r\n\r\n");
  }
  if (chunked) {
    c.phase = Phase::kChunkSize;
  } else {
    c.phase = Phase::kBody;
    c.remaining = length;
    // Grows with what arrives: a client can claim a large body for free.
    req.body.reserve(std::min(length, kBodyReadChunk));
  }
  return Step::kNeedMore;
}

void Worker::Serve(Conn& c) {
  res_.status = 200;
  res_.headers.clear();
  res_.content_type.clear();
  res_.body.clear();
  const auto t0 = Clock::now();
  try {
    srv_.handlers.handle(c.req, res_);
  } catch (...) {
    // Drops whatever the handler had filled in before it threw. The connection itself may stay
    // open.
    res_ = Response{};
    srv_.handlers.refuse(500, res_);
    res_.status = 500;
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // Stop may have come while the handler ran.
  bool close = !c.keep_alive || srv_.stopping.load(std::memory_order_relaxed);
  for (const auto& [k, v] : res_.headers) {
    if (base::EqualFoldASCII(k, "Connection") && HasToken(v, "close")) close = true;
  }
  Answer(c, res_, close, c.req.method == "HEAD");
  srv_.handlers.log(c.req, res_, ms);
  // Must follow Answer and log, which both read the request.
  ResetRequest(c.req);
  if (res_.body.capacity() > kKeepCapacity) res_.body = std::string();
  c.wait = Wait::kNone;  // the next request gets a fresh deadline
}

void Worker::Answer(Conn& c, const Response& res, bool close, bool head_only) {
  Buffer& o = c.out;
  o.append("HTTP/1.1 ");
  o.append_number(static_cast<std::size_t>(res.status));
  o.append(" ");
  o.append(Reason(res.status));
  o.append("\r\n");
  for (const auto& [k, v] : res.headers) {
    // These two are written below from the real state, and a handler's own copy could contradict
    // them.
    if (base::EqualFoldASCII(k, "Connection") || base::EqualFoldASCII(k, "Content-Length")) continue;
    o.append(k);
    o.append(": ");
    o.append(v);
    o.append("\r\n");
  }
  if (!res.content_type.empty()) {
    o.append("Content-Type: ");
    o.append(res.content_type);
    o.append("\r\n");
  }
  // Answers with these statuses carry no length. The others need one, or the client could not tell
  // where the body ends on a connection that stays open.
  if (res.status != 204 && res.status != 304 && res.status >= 200) {
    o.append("Content-Length: ");
    o.append_number(res.body.size());
    o.append("\r\n");
  }
  if (close) {
    o.append("Connection: close\r\n");
  } else if (c.req.minor_version == 0) {
    // An HTTP/1.0 client assumes a close unless told otherwise.
    o.append("Connection: keep-alive\r\n");
  }
  o.append("\r\n");
  // The length above is still that of the full body, as an answer to HEAD should state.
  if (!head_only) o.append(res.body);
  if (close) c.close_after = true;
}

void Worker::BeginClose(Conn& c) {
  ::shutdown(c.fd, SHUT_WR);
  if (c.read_eof) return Close(&c);
  // From now on OnEvent drops input instead of parsing it.
  c.lingering = true;
  SetWait(c, Wait::kLinger, Clock::now());
  // Data that arrived earlier may bring no new edge, so it is read away now.
  Linger(c);
}

void Worker::Linger(Conn& c) {
  char buf[16 << 10];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    return Close(&c);
  }
}

void Worker::Sweep(Clock::time_point now) {
  if (accept_paused_ && !draining_) {
    epoll_event lev{};
    lev.events = EPOLLIN | EPOLLEXCLUSIVE;
    lev.data.ptr = &g_listen_tag;
    // If this fails the flag stays set, and the next sweep tries again.
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, srv_.listen_fd, &lev) == 0) accept_paused_ = false;
  }
  for (Conn* c = head_; c != nullptr;) {
    Conn* next = c->next;
    // A deadline is noticed only here, so a timeout may come up to one sweep interval late. While
    // draining, idle connections go at once and busy ones have until the drain deadline.
    const bool drop = now >= c->deadline || (draining_ && (c->wait == Wait::kIdle || now >= drain_deadline_));
    if (drop) Close(c);
    c = next;
  }
}

void Worker::Loop() {
  epoll_event events[kMaxEvents];
  auto next_sweep = Clock::now() + srv_.limits.sweep_interval;
  for (;;) {
    if (!draining_ && srv_.stopping.load(std::memory_order_acquire)) {
      draining_ = true;
      if (!accept_paused_) ::epoll_ctl(ep_, EPOLL_CTL_DEL, srv_.listen_fd, nullptr);
      drain_deadline_ = Clock::now() + srv_.limits.drain_timeout;
      Adopt();
      Sweep(Clock::now());
    }
    if (draining_ && head_ == nullptr) {
      // Another worker may have handed over a connection since the last look.
      Adopt();
      if (head_ == nullptr) return;
    }
    int timeout = 50;  // while draining, idle connections go soon
    if (!draining_) {
      // The cast cuts off fractions: 4.7 ms left gives 4, and the added 1 keeps the loop from
      // waking early and spinning. A negative timeout would wait forever, hence the lower bound of
      // 0.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<std::int64_t>(left + 1, 0, 60'000));
    }
    const int n = ::epoll_wait(ep_, events, kMaxEvents, timeout);
    // Connections handed over during the wait must be linked in before their first events are
    // handled, because Close unlinks them. On an interrupted wait n is -1 and the loop below does
    // nothing.
    Adopt();
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &g_listen_tag) {
        if (!draining_) Accept();
      } else if (tag != &g_wake_tag) {
        OnEvent(static_cast<Conn*>(tag), events[i].events);
      }
    }
    const auto now = Clock::now();
    // Sweeping only after the batch ensures that no event in the array points to a connection the
    // sweep has freed.
    if (draining_ || now >= next_sweep) {
      Sweep(now);
      next_sweep = now + srv_.limits.sweep_interval;
    }
  }
}

}  // namespace

Server::Server(Limits limits, int threads, Handlers handlers) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->threads = std::max(1, threads);
  impl_->handlers = std::move(handlers);
  // A failure shows up later, when Run sees the negative descriptor and returns.
  impl_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Server::~Server() {
  // Stop only signals and does not wait, so Run must have returned before the server is destroyed.
  Stop();
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

base::Result<int> Server::Bind(const std::string& host, int port) {
  const auto fail = [&](int err) {
    std::string text = "cannot listen on " + host + ":" + std::to_string(port);
    if (err != 0) text += ": " + std::string(std::strerror(err));
    return base::Fail(text);
  };
  if (impl_->listen_fd >= 0) return fail(EISCONN);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return base::Fail("cannot listen on " + host + ":" + service + ": " + ::gai_strerror(rc));
  }
  int err = 0;
  int fd = -1;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // Non-blocking, because Accept calls accept4 until nothing is left and another worker may have
    // taken the connection first.
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // Only SO_REUSEADDR: a port another process holds must fail here.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    // Saved before close, which may change errno. If every address fails, the last error is the
    // one reported.
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(list);
  if (fd < 0) return fail(err);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port is read back from the socket, so a call with port 0 returns the one the system chose.
  const int bound = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                               : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  impl_->listen_fd = fd;
  return bound;
}

void Server::Run() {
  Impl& s = *impl_;
  // stopping is never cleared, so a server that was stopped does not run again.
  if (s.listen_fd < 0 || s.wake_fd < 0 || s.stopping.load()) return;
  for (int i = 0; i < s.threads; ++i) {
    s.workers.push_back(std::make_unique<Worker>(s, i));
    // Carries on with the workers made so far; with none, Run closes the listening socket and
    // returns.
    if (!s.workers.back()->ok()) {
      s.workers.pop_back();
      break;
    }
  }
  if (!s.workers.empty()) {
    std::vector<std::thread> extra;
    // Threads start only once the worker list is complete, since Pick reads it from each of them.
    // The calling thread serves as the first worker.
    for (std::size_t i = 1; i < s.workers.size(); ++i) extra.emplace_back([w = s.workers[i].get()] { w->Loop(); });
    s.workers[0]->Loop();
    for (auto& t : extra) t.join();
  }
  // A connection handed to a worker that had already finished.
  for (auto& w : s.workers) w->CloseAll();
  s.workers.clear();
  ::close(s.listen_fd);
  // Keeps the destructor from closing the descriptor a second time.
  s.listen_fd = -1;
}

void Server::Stop() {
  Impl& s = *impl_;
  // The flag is set before the wake-up, so a woken worker finds it set.
  s.stopping.store(true, std::memory_order_release);
  if (s.wake_fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(s.wake_fd, &one, sizeof one);
  }
}

}  // namespace qiv::relay::http
