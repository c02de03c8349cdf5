// The tables of the SQLite store and the statements that read them from
// more than one connection (the writer and the readers).
//
// A blob (share or message) is one row of `blobs`; a message's `owner` is
// its recipient and `sender` the agent that signed its post (empty when
// unsigned). `agents` holds registrations, `nonces` the request nonces seen
// and still live. `user_version` numbers the schema; an older one is
// migrated when the store opens.
#pragma once

namespace qiv::relay::sqlite {

inline constexpr int kSchemaVersion = 2;

inline constexpr const char* kSchema = R"sql(
CREATE TABLE blobs (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  kind INTEGER NOT NULL,
  owner TEXT NOT NULL,
  burn INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  token_hash BLOB NOT NULL,
  size INTEGER NOT NULL,
  ciphertext BLOB NOT NULL,
  sender TEXT NOT NULL DEFAULT ''
);
CREATE INDEX blobs_inbox ON blobs(owner, seq) WHERE kind = 1;
CREATE INDEX blobs_inbox_sender ON blobs(owner, sender) WHERE kind = 1;
CREATE INDEX blobs_expiry ON blobs(expires_at);
CREATE TABLE agents (
  id TEXT PRIMARY KEY,
  sign_pub BLOB NOT NULL,
  age_recipient TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE nonces (
  agent TEXT NOT NULL,
  nonce TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  PRIMARY KEY (agent, nonce)
) WITHOUT ROWID;
CREATE INDEX nonces_expiry ON nonces(expires_at);
)sql";

// From the first schema: a message's signed sender, for the inbox's
// per-sender cap. Messages stored before count as unsigned.
inline constexpr const char* kMigrateFrom1 = R"sql(
ALTER TABLE blobs ADD COLUMN sender TEXT NOT NULL DEFAULT '';
CREATE INDEX blobs_inbox_sender ON blobs(owner, sender) WHERE kind = 1;
)sql";

// The ciphertext column comes last so that reading the small columns never
// walks a large blob's overflow pages.
#define QIV_SQLITE_BLOB_COLUMNS "id, kind, owner, burn, created_at, expires_at, token_hash, ciphertext"
inline constexpr const char* kBlobColumns = QIV_SQLITE_BLOB_COLUMNS;
// The same columns, but the ciphertext only when its size is at most ?4
// (the overflow pages of a larger one are not read), then the size.
inline constexpr const char* kPeekBlob =
    "SELECT id, kind, owner, burn, created_at, expires_at, token_hash, "
    "CASE WHEN size <= ?4 THEN ciphertext END, size FROM blobs WHERE id = ?1 AND kind = ?2 AND expires_at > ?3";
inline constexpr const char* kSelectBlob =
    "SELECT " QIV_SQLITE_BLOB_COLUMNS " FROM blobs WHERE id = ?1 AND kind = ?2 AND expires_at > ?3";
#undef QIV_SQLITE_BLOB_COLUMNS
inline constexpr const char* kListInbox =
    "SELECT id, size, burn, created_at, expires_at FROM blobs "
    "WHERE kind = 1 AND owner = ?1 AND expires_at > ?2 ORDER BY seq";
inline constexpr const char* kGetAgent = "SELECT sign_pub, age_recipient FROM agents WHERE id = ?1";

}  // namespace qiv::relay::sqlite
