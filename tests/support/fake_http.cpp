/*
 * Serves scripted answers on a loopback port. One thread accepts connections and gives each its
 * own worker, which cuts requests out of the byte stream, records them and sends back what the
 * handler returns. Workers run side by side, so the handler may be called from several threads at
 * once. The stop pipe wakes every thread that waits in poll.
 */
#include "support/fake_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/test_support.h"

namespace qiv::testing {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool sendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

FakeServer::FakeServer(Handler handler) : handler_(std::move(handler)) {
  (void)::pipe(stop_pipe_);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one at bind, and getsockname reads it back for
  // URL().
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 64);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accept_thread_ = std::thread([this] {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Counted before the worker starts, so a client that has its answer is already included in
      // Connections().
      ++connections_;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

// The byte is not read by any thread, so the pipe stays readable and this one write stops them
// all. The accept thread is joined first because it alone adds to workers_; the pipe is closed
// last because the others still poll it.
FakeServer::~FakeServer() {
  (void)::write(stop_pipe_[1], "x", 1);
  accept_thread_.join();
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string FakeServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RawRequest> FakeServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeServer::Serve(int fd) {
  std::string buf;
  char chunk[65536];
  // Reads until `want` bytes are buffered or the peer or the server stops.
  auto fill = [&](auto done) {
    // Tests before it waits, so a second request that arrived with the first is served without
    // another recv.
    while (!done()) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return false;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  };
  for (;;) {
    if (!fill([&] { return buf.find("\r\n\r\n") != std::string::npos; })) break;
    const std::size_t head_end = buf.find("\r\n\r\n");
    RawRequest r;
    // In "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", pos starts at 15, the spaces are at 3 and 6, and
    // the target is the 2 characters from 4. The header ends at 24, which is head_end, so the loop
    // stops after one round.
    std::size_t pos = buf.find("\r\n");
    const std::string line = buf.substr(0, pos);
    const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (pos < head_end) {
      const std::size_t next = buf.find("\r\n", pos + 2);
      const std::string h = buf.substr(pos + 2, next - pos - 2);
      r.header_lines.push_back(h);
      const std::size_t colon = h.find(':');
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated name keeps its last value here, while header_lines keeps every occurrence.
      r.headers[lower(h.substr(0, colon))] = value;
      pos = next;
    }
    const std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    if (!fill([&] { return buf.size() >= head_end + 4 + length; })) break;
    r.body = buf.substr(head_end + 4, length);
    buf.erase(0, head_end + 4 + length);
    {
      // Recorded before the handler runs, so a client that has its answer finds the request in
      // Requests(). The lock ends with this block, so the handler may call Requests() itself.
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    const auto answer = handler_(r);
    if (!answer) {
      // Hold the connection open, answering nothing, until the server stops.
      pollfd p{stop_pipe_[0], POLLIN, 0};
      while (::poll(&p, 1, -1) < 0) {
      }
      break;
    }
    if (!sendAll(fd, *answer)) break;
  }
  ::close(fd);
}

std::string Answer(int status, const std::string& reason, const std::string& body, const std::string& content_type) {
  std::string a = "HTTP/1.1 " + std::to_string(status);
  if (!reason.empty()) a += " " + reason;
  a += "\r\nContent-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return a;
}

// Asks for the connection to be closed in place of the client's own wish, so the end of the stream
// marks the end of the answer and no framing need be parsed. The result is empty when the
// connection fails.
std::string Forward(int port, const RawRequest& r) {
  const int fd = ConnectLoopback(port);
  std::string out;
  if (fd >= 0) {
    std::string req = r.method + " " + r.target + " HTTP/1.1\r\n";
    for (const auto& h : r.header_lines) {
      if (lower(h.substr(0, h.find(':'))) != "connection") req += h + "\r\n";
    }
    req += "Connection: close\r\n\r\n" + r.body;
    if (sendAll(fd, req)) {
      char chunk[65536];
      for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  // The relay closed this connection; the client's may stay open.
  const std::size_t c = out.find("\r\nConnection: close");
  // Takes the line break before the header along with it, so the lines around it stay one break
  // apart.
  if (c != std::string::npos) out.erase(c, std::strlen("\r\nConnection: close"));
  return out;
}

}  // namespace qiv::testing
