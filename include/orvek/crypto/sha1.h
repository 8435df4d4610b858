// The SHA-1 block function for callers that do their own padding and
// length encoding.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

constexpr unsigned SHA1_DIGEST_SIZE = 20;
constexpr unsigned SHA1_BLOCK_SIZE = 64;
constexpr unsigned SHA1_DIGEST_WORDS = SHA1_DIGEST_SIZE / 4;
constexpr unsigned SHA1_WORKSPACE_WORDS = 16;

ORVEK_C_BEGIN
// The five initial values.
void sha1_init(u32* buf);
// One compression of the 64-byte block data into digest, with the caller's
// 16-word workspace, which the caller clears afterwards.
void sha1_transform(u32* digest, const u8* data, u32* array);
ORVEK_C_END

}  // namespace orvek
