// The LFSR113 generator: four Tausworthe components combined by XOR.
#include <orvek/prandom.h>
#include <orvek/random.h>
#include <orvek/string.h>

namespace orvek {

// Produces repeatable pseudo-random numbers from a state the caller owns: equal states give equal
// sequences. Seeding fills the state from the system's random source, and each draw then advances
// all four components in place. There is no locking, so users of a shared state must take turns.
u32 prandom_u32_state(prandom_state* state)
{
    auto taus = [](u32 s, int a, int b, u32 c, int d) { return ((s & c) << d) ^ (((s << a) ^ s) >> b); };
    state->s1 = taus(state->s1, 6, 13, 0xfffffffeu, 18);
    state->s2 = taus(state->s2, 2, 27, 0xfffffff8u, 2);
    state->s3 = taus(state->s3, 13, 21, 0xfffffff0u, 7);
    state->s4 = taus(state->s4, 3, 12, 0xffffff80u, 13);
    return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

void prandom_seed_full_state(prandom_state* state)
{
    get_random_bytes(state, sizeof(*state));
    // A component below its minimum would let its generator stall at zero.
    auto seed = [](u32 x, u32 m) { return x < m ? x + m : x; };
    state->s1 = seed(state->s1, 2);
    state->s2 = seed(state->s2, 8);
    state->s3 = seed(state->s3, 16);
    state->s4 = seed(state->s4, 128);
    // The first outputs are thrown away to mix the seed through the components.
    for (int i = 0; i < 10; ++i)
        prandom_u32_state(state);
}

void prandom_bytes_state(prandom_state* state, void* buf, size_t bytes)
{
    u8* ptr = static_cast<u8*>(buf);
    while (bytes >= sizeof(u32)) {
        u32 v = prandom_u32_state(state);
        memcpy(ptr, &v, sizeof v);
        ptr += sizeof(u32);
        bytes -= sizeof(u32);
    }
    if (bytes > 0) {
        // A tail uses up a whole draw, lowest byte first: 6 bytes cost two draws, and two bytes of
        // the second are dropped.
        u32 rem = prandom_u32_state(state);
        do {
            *ptr++ = u8(rem);
            rem >>= 8;
        } while (--bytes > 0);
    }
}

}  // namespace orvek
