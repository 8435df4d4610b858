/* Programs for CPU v4: signed division and modulo, sign-extending moves
 * and loads, unconditional byte swaps and long jumps. */
#include "bpf_types.h"

SEC("tc/signed_arith") int signed_arith(u8* ctx)
{
    s64 a = (s64)IN(ctx, 0), b = (s64)IN(ctx, 1);
    s32 c = (s32)IN(ctx, 2), d = (s32)IN(ctx, 3);
    OUT(ctx, 0) = (u64)(b ? a / b : 1);
    OUT(ctx, 1) = (u64)(b ? a % b : 2);
    OUT(ctx, 2) = (u64)(s64)(d ? c / d : 3);
    OUT(ctx, 3) = (u64)(s64)(d ? c % d : 4);
    OUT(ctx, 4) = (u64)(s64)(s8)a + (u64)(s64)(s16)b + (u64)(s64)(s32)c;
    OUT(ctx, 5) = __builtin_bswap64((u64)a) ^ __builtin_bswap32((u32)c) ^ __builtin_bswap16((u16)d);
    OUT(ctx, 6) = (u64)(s64)*(s8*)(ctx + 81) + (u64)(s64)*(s16*)(ctx + 90) + (u64)(s64)*(s32*)(ctx + 100);
    OUT(ctx, 7) = (u64)(a >> (b & 63));
    return (int)(a / 3 + c);
}
