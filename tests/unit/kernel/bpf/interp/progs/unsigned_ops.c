/* Programs for CPU v3: a checksum loop over the inputs, unsigned
 * arithmetic and shifts, 32-bit compares, and atomics on the context. */
#include "bpf_types.h"

SEC("tc/checksum") int checksum(u8* ctx)
{
    u32 sum = 0;
    for (int i = 80; i < 160; i += 2)
        sum += (u32)(ctx[i] << 8 | ctx[i + 1]);
    /* Folding repeats because one addition can carry again: 0x1ffff becomes 0xffff + 1 = 0x10000,
       which still has a high half, and the next pass gives 1. */
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    OUT(ctx, 0) = ~sum & 0xffff;
    return (int)sum;
}

SEC("tc/unsigned_arith") int unsigned_arith(u8* ctx)
{
    u64 a = IN(ctx, 0), b = IN(ctx, 1);
    u32 c = (u32)IN(ctx, 2), d = (u32)IN(ctx, 3);
    OUT(ctx, 0) = b ? a / b : 1;
    OUT(ctx, 1) = b ? a % b : 2;
    OUT(ctx, 2) = d ? c / d : 3;
    OUT(ctx, 3) = d ? c % d : 4;
    /* Masking each count to the operand's width keeps the shifts defined in C: b = 65 shifts a by
       1, not by 65. */
    OUT(ctx, 4) = (a << (b & 63)) ^ (a >> (c & 63));
    OUT(ctx, 5) = (u32)(c << (d & 31)) | (c >> (a & 31));
    OUT(ctx, 6) = a * b - c * (u64)d;
    OUT(ctx, 7) = (c < d) + 2 * (a > b) + 4 * ((s32)c < (s32)d) + 8 * ((s64)a >= (s64)b);
    return (int)(a ^ b ^ c ^ d);
}

SEC("tc/atomics") int atomics(u8* ctx)
{
    u64* p = &OUT(ctx, 0);
    u32* q = (u32*)&OUT(ctx, 1);
    *p = IN(ctx, 0);
    *q = (u32)IN(ctx, 1);
    u64 old = __sync_fetch_and_add(p, IN(ctx, 2));
    __sync_fetch_and_or(p, IN(ctx, 3));
    u32 old32 = __sync_fetch_and_xor(q, (u32)IN(ctx, 4));
    /* The swap stores input 6 just when *p equals input 5; prev gets the value found there in
       either case, so both outcomes show in the results. */
    u64 prev = __sync_val_compare_and_swap(p, IN(ctx, 5), IN(ctx, 6));
    u64 swapped = __sync_lock_test_and_set(&OUT(ctx, 2), IN(ctx, 7));
    OUT(ctx, 3) = old;
    OUT(ctx, 4) = old32;
    OUT(ctx, 5) = prev;
    OUT(ctx, 6) = swapped;
    return (int)(old + old32);
}
