// The blob answer ({"id","ciphertext","burn_after_read","created_at",
// "expires_at"}) written from the stored bytes: Base64 is made as the
// socket drains, so a large blob is never held twice.
#pragma once

#include "relay/http.h"
#include "relay/store.h"

namespace qiv::relay {

// Sets the body of `res` (and its type) to the blob's JSON answer.
void SetBlobBody(BlobRecord blob, http::Response& res);

}  // namespace qiv::relay
