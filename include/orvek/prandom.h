// A small seeded pseudo-random generator (the combined Tausworthe generator
// LFSR113) whose state belongs to the caller. Not for secrets.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct prandom_state {
    u32 s1, s2, s3, s4;
};

ORVEK_C_BEGIN
u32 prandom_u32_state(prandom_state* state);
// Seeds all four components from the kernel's random generator.
void prandom_seed_full_state(prandom_state* state);
// One output per 4 bytes in the machine's byte order; 1-3 trailing bytes
// take one more output, least significant byte first.
void prandom_bytes_state(prandom_state* state, void* buf, size_t bytes);
ORVEK_C_END

}  // namespace orvek
