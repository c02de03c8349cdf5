// The relay's routes as one object: Handle answers a complete request, one
// small member function per route.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/http.h"
#include "relay/routes.h"
#include "relay/config.h"
#include "relay/store.h"
#include "relay/waiters.h"

namespace qiv::relay {

// A fresh blob id (16 random bytes) or delete token (32), in unpadded
// URL-safe Base64 that never begins with "-".
std::string NewBlobID();
std::string NewDeleteToken();

// The refusal of a request body past the relay's body limit (413), made by
// the HTTP layer before the body is read: it names the limits.
std::string BodyTooLargeText(const Config& cfg);
// A path that no route takes (404): which paths this relay serves.
std::string NoRouteText(std::string_view base_path);
// The page at {base}/, which says what this server is.
std::string IndexPage();

class Api {
 public:
  // All three are borrowed and must outlive the Api; `budget` is the HTTP
  // server's, from which large answers take their room before the store
  // reads their bytes.
  Api(const Config& cfg, Store& store, http::Budget& budget);

  // With `later`, a request that waits (an inbox listing with ?wait=)
  // may take the responder: `res` is then left unanswered and the answer
  // goes through the responder, from whichever thread ends the wait.
  void Handle(const http::Request& req, http::Response& res, http::Responder* later = nullptr);
  // Where waiting listings wait; none: every listing answers at once.
  void SetWaiters(Waiters* w) { waiters_ = w; }
  // The answers of a wait that ends: the agent's listing after a wake (a
  // store read; an inbox found with nothing new waits on until `until`),
  // or, without a store read, for a wait whose time ran out or that the
  // relay ends as it stops: the empty listing when the wait had no cursor
  // (its inbox was empty), 503 when it had one (a wait with a cursor ends
  // with its listing through AnswerWait; this answers one whose listing
  // could not be read).
  void AnswerWait(const std::string& agent, const Waiters::PeerRef& peer, http::Responder r,
                  Waiters::Clock::time_point until, const Waiters::Cursor& cursor);
  void AnswerWaitEmpty(http::Responder r, const Waiters::Cursor& cursor);
  // Answers the requests that only read, and whose reads the store serves
  // locally and quickly (an agent, a small share), where they arrive,
  // without a thread hop; false, with nothing answered, for every other
  // request.
  bool HandleInline(const http::Request& req, http::Response& res);
  // A request for /healthz, and its answer given the store's health (see
  // StoreHealth): asked of neither the store nor the request pool.
  bool IsHealth(const http::Request& req) const;
  void HealthAnswer(const base::Status& store, http::Response& res) const;

 private:
  std::optional<Match> RouteOrRefuse(const http::Request& req, http::Response& res);
  std::optional<std::string> Authenticated(const http::Request& req, http::Response& res,
                                           const AgentRecord* keys = nullptr, std::string* nonce = nullptr);
  std::int64_t NowSeconds() const;
  void DeleteWithToken(BlobKind kind, const std::string& id, const std::string& token, http::Response& res);

  void CreateShare(const http::Request& req, http::Response& res);
  // False, with nothing answered, when `inline_only` and the share must be
  // read off the event thread (see FetchBlob).
  bool GetShare(const std::string& id, bool inline_only, http::Response& res);
  bool FetchBlob(BlobKind kind, const std::string& id, const std::string& owner, bool inline_only,
                 http::Response& res);
  void ShareMeta(const std::string& id, http::Response& res);
  void DeleteShare(const http::Request& req, const std::string& id, http::Response& res);
  void RegisterAgent(const http::Request& req, http::Response& res);
  void GetAgent(const std::string& id, http::Response& res);
  void PostMessage(const http::Request& req, const std::string& agent, http::Response& res);
  void ListInbox(const http::Request& req, http::Response& res, http::Responder* later);
  void InboxListing(const std::vector<BlobMeta>& list, http::Response& res);
  bool ListOrHold(const std::string& agent, std::uint64_t ticket, http::Responder* later,
                  Waiters::Clock::time_point until, bool woken, const Waiters::Cursor& cursor, http::Response& res);
  // Frees the wait's place as soon as its client hangs up.
  void WatchHangUp(http::Responder& r, std::uint64_t ticket);
  void GetMessage(const http::Request& req, const std::string& id, http::Response& res);
  void DeleteMessage(const http::Request& req, const std::string& id, http::Response& res);
  void SharePage(http::Response& res);
  void PageAsset(const std::string& name, http::Response& res);
  void Index(http::Response& res);
  void Health(http::Response& res);

  const Config& cfg_;
  Store& store_;
  http::Budget& budget_;
  std::vector<std::string> base_segments_;
  // Each route's pattern under the base path, as the request log names it.
  std::vector<std::string> patterns_;
  Waiters* waiters_ = nullptr;
};

}  // namespace qiv::relay
