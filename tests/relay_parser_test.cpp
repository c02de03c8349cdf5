// The request parser on its own: raw requests in, what it reports out,
// the same for every way of cutting the bytes into reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/http/parser.h"
#include "support/http_trace.h"

namespace qiv::relay::http {
namespace {

// The caps are tiny so that short rows can reach each of them, and the table depends on the exact
// numbers: changing one here means reworking rows there. A row about something else has to stay
// under all four, or it is refused for its size instead.
Limits SmallLimits() {
  Limits l;
  // The row with 70 letters in its target has a request line of 5 + 70 + 9 = 84 bytes. That is
  // over 64 while the whole head is still under 256, so the 414 comes from this cap.
  l.max_request_line = 64;
  // The row with 240 letters in one value reaches this: 17 bytes of request line, 9 of Host and
  // 245 for the long header make 271. It has just two header lines, so its 431 cannot come from
  // the line count.
  l.max_head = 256;
  // Host counts as well: with A, B and C it makes four lines and is served, and D as the fifth
  // gives 431.
  l.max_header_lines = 4;
  // The cap is inclusive and holds for both kinds of framing. Content-Length 32 is served and 33
  // gives 413; a chunk of hex 20, which is 32 bytes, still fits, and the chunk of 1 after it gives
  // 413.
  l.max_body = 32;
  return l;
}

// A row stands for one stream of bytes, so it may hold several pipelined requests; the expected
// outcomes are then listed in the order the requests were sent.
struct Case {
  const char* name;
  // Held as a std::string because a row may contain a NUL byte.
  std::string raw;
  // An entry is a served request, ending in body= where the row sends one, or "refused" with the
  // status, or "incomplete" when the bytes run out in the middle of a request. Trailer lines are
  // not counted: the chunked row with T: 1 still expects headers=2.
  std::vector<std::string> want;
};

// The length is passed in because a string built from the bare literal would stop at its first
// NUL, which would leave the row that starts with one empty. n must not go past the end of the
// literal.
std::string Bytes(const char* s, std::size_t n) { return std::string(s, n); }

// The table is built on the first call and then kept, so both tests walk the same rows and the
// returned reference stays valid between them.
const std::vector<Case>& Cases() {
  // An HTTP/1.1 request without a Host is refused, so rows about something else include this line
  // to leave only one cause for a refusal. It adds one to the headers= count.
  const std::string host = "Host: x\r\n";
  // Chunk sizes in the rows are hex. In the row that grows its body, 14 announces 20 bytes and
  // 0000a announces 10, so the body is 30 bytes and stays under the cap of 32.
  static const std::vector<Case> cases = {
      // What is served.
      {"get", "GET /a HTTP/1.1\r\n" + host + "\r\n", {"GET /a 1.1 headers=1 keep=1"}},
      {"header names in any case", "GET /a HTTP/1.1\r\nhOsT: x\r\nX-A:1\r\n\r\n", {"GET /a 1.1 headers=2 keep=1"}},
      {"HTTP/1.0 without Host closes", "GET /a HTTP/1.0\r\n\r\n", {"GET /a 1.0 headers=0 keep=0"}},
      {"HTTP/1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {"GET /a 1.0 headers=1 keep=1"}},
      {"connection close", "GET /a HTTP/1.1\r\n" + host + "Connection: x, Close\r\n\r\n",
       {"GET /a 1.1 headers=2 keep=0"}},
      {"content-length body", "POST /p HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc",
       {"POST /p 1.1 headers=2 keep=1 body=abc"}},
      {"body at the cap", "POST /p HTTP/1.1\r\n" + host + "Content-Length: 32\r\n\r\n" + std::string(32, 'b'),
       {"POST /p 1.1 headers=2 keep=1 body=" + std::string(32, 'b')}},
      {"chunked with extensions and a trailer",
       "POST /c HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n4;a=b\r\nabcd\r\n3 ; q=\"x;y\\\"\" ;z\r\nefg\r\n0\r\nT: 1\r\n\r\n",
       {"POST /c 1.1 headers=2 keep=1 body=abcdefg"}},
      {"chunked growing past its first room",
       "POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: Chunked\r\n\r\n14\r\n" + std::string(20, 'x') +
           "\r\n0000a\r\n" + std::string(10, 'y') + "\r\n0\r\n\r\n",
       {"POST /c 1.1 headers=2 keep=1 body=" + std::string(20, 'x') + std::string(10, 'y')}},
      {"pipelined in order, blank lines between",
       "GET /1 HTTP/1.1\r\n" + host + "\r\n\r\nPOST /2 HTTP/1.1\r\n" + host +
           "Content-Length: 1\r\n\r\nzGET /3 HTTP/1.1\r\n" + host + "\r\n",
       {"GET /1 1.1 headers=1 keep=1", "POST /2 1.1 headers=2 keep=1 body=z", "GET /3 1.1 headers=1 keep=1"}},
      {"Host forms", "GET /a HTTP/1.1\r\nHost: [::1]:8080\r\n\r\nGET /b HTTP/1.1\r\nHost: \r\n\r\n",
       {"GET /a 1.1 headers=1 keep=1", "GET /b 1.1 headers=1 keep=1"}},
      {"unknown expectation ignored", "GET /a HTTP/1.1\r\n" + host + "Expect: x\r\n\r\n", {"GET /a 1.1 headers=2 keep=1"}},
      {"a partial request waits", "POST /p HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nab", {"incomplete"}},
      {"four header lines", "GET /a HTTP/1.1\r\n" + host + "A: 1\r\nB: 2\r\nC: 3\r\n\r\n",
       {"GET /a 1.1 headers=4 keep=1"}},

      // Line ends: CRLF only.
      {"bare LF ends the request line", "GET /a HTTP/1.1\n" + host + "\r\n", {"refused 400"}},
      {"bare LF ends a header", "GET /a HTTP/1.1\r\nHost: x\n\r\n", {"refused 400"}},
      {"bare LF ends the head", "GET /a HTTP/1.1\r\n" + host + "\n", {"refused 400"}},
      {"bare LF before a request", "\nGET /a HTTP/1.1\r\n" + host + "\r\n", {"refused 400"}},
      {"bare LF after a chunk size", "POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n",
       {"refused 400"}},
      {"bare LF after chunk data", "POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\n0\r\n\r\n",
       {"refused 400"}},
      {"bare LF in the trailer", "POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\nT: 1\n\r\n",
       {"refused 400"}},
      {"bare LF ends the trailer", "POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\n",
       {"refused 400"}},
      {"CR alone inside a value", "GET /a HTTP/1.1\r\n" + host + "X: a\rb\r\n\r\n", {"refused 400"}},

      // Fields.
      {"a line without a colon", "GET /a HTTP/1.1\r\n" + host + "Bad Header Line\r\n\r\n", {"refused 400"}},
      {"blank before the colon", "GET /a HTTP/1.1\r\n" + host + "X-A : 1\r\n\r\n", {"refused 400"}},
      {"empty field name", "GET /a HTTP/1.1\r\n" + host + ": 1\r\n\r\n", {"refused 400"}},
      {"folded line", "GET /a HTTP/1.1\r\n" + host + "X-A: 1\r\n  more\r\n\r\n", {"refused 400"}},
      {"folded first line", "GET /a HTTP/1.1\r\n Host: x\r\n\r\n", {"refused 400"}},
      {"control byte in a value", "GET /a HTTP/1.1\r\n" + host + "X: a" + Bytes("\x01", 1) + "\r\n\r\n",
       {"refused 400"}},
      {"no Host in HTTP/1.1", "GET /a HTTP/1.1\r\nX: 1\r\n\r\n", {"refused 400"}},
      {"two Hosts", "GET /a HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", {"refused 400"}},
      {"two Hosts in HTTP/1.0", "GET /a HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", {"refused 400"}},
      {"two Expects", "POST /p HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nExpect: 100-continue\r\n\r\n",
       {"refused 400"}},

      // Framing.
      {"equal lengths twice", "POST /p HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       {"refused 400"}},
      {"different lengths", "POST /p HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       {"refused 400"}},
      {"length list", "POST /p HTTP/1.1\r\n" + host + "Content-Length: 3, 3\r\n\r\nabc", {"refused 400"}},
      {"negative length", "POST /p HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", {"refused 400"}},
      {"signed length", "POST /p HTTP/1.1\r\n" + host + "Content-Length: +3\r\n\r\nabc", {"refused 400"}},
      {"length over the cap", "POST /p HTTP/1.1\r\n" + host + "Content-Length: 33\r\n\r\n", {"refused 413"}},
      {"chunked and a length",
       "POST /c HTTP/1.1\r\n" + host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {"refused 400"}},
      {"chunked in HTTP/1.0", "POST /c HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {"refused 400"}},
      {"another coding", "POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n", {"refused 501"}},
      {"chunked twice", "POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       {"refused 501"}},
      {"chunk size not hex", "POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", {"refused 400"}},
      {"blank before a chunk size", "POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n 3\r\nabc\r\n",
       {"refused 400"}},
      {"chunk extension without a name",
       "POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3;\r\nabc\r\n", {"refused 400"}},
      {"chunk extension junk", "POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3 x\r\nabc\r\n",
       {"refused 400"}},
      {"chunk extension, open quote",
       "POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3;a=\"b\r\nabc\r\n", {"refused 400"}},
      {"blank after a chunk size", "POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3 \r\nabc\r\n",
       {"refused 400"}},
      {"blank after a chunk extension", "POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3;a \r\nabc\r\n",
       {"refused 400"}},
      {"escaped CR in a quoted chunk extension",
       "POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3;a=\"\\\r\"\r\nabc\r\n", {"refused 400"}},
      {"a Host with a blank", "GET /a HTTP/1.1\r\nHost: a b\r\n\r\n", {"refused 400"}},
      {"a Host with a slash", "GET /a HTTP/1.1\r\nHost: a/b\r\n\r\n", {"refused 400"}},
      {"chunk data longer than its size",
       "POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n", {"refused 400"}},
      {"chunks over the cap",
       "POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'x') + "\r\n1\r\n",
       {"refused 413"}},
      {"huge chunk size", "POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n",
       {"refused 400"}},
      {"trailer without a colon", "POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\nT\r\n\r\n",
       {"refused 400"}},

      // Request line and sizes.
      {"starts with a NUL byte", Bytes("\x00\xff\r\n\r\n", 6), {"refused 400"}},
      {"no version", "GET /a\r\n\r\n", {"refused 400"}},
      {"unknown version", "GET /a HTTP/2.0\r\n" + host + "\r\n", {"refused 400"}},
      {"two blanks", "GET  /a HTTP/1.1\r\n" + host + "\r\n", {"refused 400"}},
      {"control byte in the target", "GET /a" + Bytes("\x7f", 1) + " HTTP/1.1\r\n" + host + "\r\n", {"refused 400"}},
      {"request line too long", "GET /" + std::string(70, 'a') + " HTTP/1.1\r\n" + host + "\r\n", {"refused 414"}},
      {"five header lines", "GET /a HTTP/1.1\r\n" + host + "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", {"refused 431"}},
      {"head over its size", "GET /a HTTP/1.1\r\n" + host + "A: " + std::string(240, 'v') + "\r\n\r\n", {"refused 431"}},
      {"served, then refused", "GET /a HTTP/1.1\r\n" + host + "\r\nGET /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n" + host + "\r\n",
       {"GET /a 1.1 headers=1 keep=1", "refused 400"}},
  };
  // A refusal ends the stream. The last row holds three requests but expects two entries: /b has
  // no Host and is refused, and the valid /c behind it is not reported.
  return cases;
}

// No list of cuts is passed here, so a row that fails in this test is wrong whatever the reads
// look like; one that fails only in the next test depends on where the bytes are split.
TEST(RequestParser, TableOfRawRequests) {
  for (const auto& c : Cases()) {
    // All rows share one check, so the row's name has to be attached to tell which one failed.
    SCOPED_TRACE(c.name);
    // Whole lists are compared, so a missing or an extra outcome fails too. EXPECT lets the
    // remaining rows run after a failure.
    EXPECT_EQ(TraceParse(c.raw, SmallLimits()), c.want);
  }
}

// However the bytes arrive, the outcome is the same: one byte at a time,
// in uneven pieces, and cut in two at every point.
TEST(RequestParser, EveryCutOfTheBytesGivesTheSameOutcome) {
  // The numbers are piece sizes. With {7, 1, 13} the first row starts as "GET /a ", "H" and
  // "TTP/1.1\r\nHost", so one piece spans a line end.
  const std::vector<std::vector<std::size_t>> cuts = {{1}, {2, 5, 3}, {7, 1, 13}};
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    for (const auto& cut : cuts) EXPECT_EQ(TraceParse(c.raw, SmallLimits(), cut), c.want);
    // Starting at 1 and stopping before the size keeps both parts non-empty, so a row of n bytes
    // gets n - 1 cuts. These include the ones between a CR and its LF.
    for (std::size_t at = 1; at < c.raw.size(); ++at) {
      // The second size is that of the whole row, which is more than enough for what is left after
      // the first part. ASSERT ends the test at the first bad cut, as one mistake would often fail
      // at many neighbouring cuts.
      ASSERT_EQ(TraceParse(c.raw, SmallLimits(), {at, c.raw.size()}), c.want) << "cut at " << at;
    }
  }
}

}  // namespace
}  // namespace qiv::relay::http
