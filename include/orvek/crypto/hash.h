// Asynchronous hash requests.
//
// TODO(interim): the least of the crypto subsystem's request record that the
// library fills (source, byte count, result) and the transform's update
// operation, until the crypto subsystem exists.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct scatterlist;
struct hash_request;

struct hash_transform_ops {
    int (*update)(hash_request* req);
};

struct hash_transform {
    const hash_transform_ops* ops;
};

struct hash_request {
    hash_transform* tfm;
    scatterlist* src;
    unsigned int nbytes;
    u8* result;
};

// Hashes the request's source into the transform's state: 0 or an error.
inline int crypto_hash_update(hash_request* req) { return req->tfm->ops->update(req); }

}  // namespace orvek
