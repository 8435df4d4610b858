# Every instruction form the assembler knows, for the printer tests: ALU and
# ALU32 with register and immediate operands, signed division and moves,
# byte swaps, 64-bit immediates, packet loads, loads and stores of each
# size, atomics, conditional jumps of both widths, calls and exit.
r1 += r2
r3 += 7
r4 += -9
r1 -= r2
r3 -= 7
r4 -= -9
r1 *= r2
r3 *= 7
r4 *= -9
r1 /= r2
r3 /= 7
r4 /= -9
r1 |= r2
r3 |= 7
r4 |= -9
r1 &= r2
r3 &= 7
r4 &= -9
r1 <<= r2
r3 <<= 7
r4 <<= -9
r1 >>= r2
r3 >>= 7
r4 >>= -9
r1 %= r2
r3 %= 7
r4 %= -9
r1 ^= r2
r3 ^= 7
r4 ^= -9
r1 = r2
r3 = 7
r4 = -9
r1 s>>= r2
r3 s>>= 7
r4 s>>= -9
r5 = -r5
r1 s/= r2
r1 s%= r2
r1 s/= 3
r1 s%= -3
r1 = (s8)r2
r1 = (s16)r2
r1 = (s32)r2
w1 += w2
w3 += 7
w4 += -9
w1 -= w2
w3 -= 7
w4 -= -9
w1 *= w2
w3 *= 7
w4 *= -9
w1 /= w2
w3 /= 7
w4 /= -9
w1 |= w2
w3 |= 7
w4 |= -9
w1 &= w2
w3 &= 7
w4 &= -9
w1 <<= w2
w3 <<= 7
w4 <<= -9
w1 >>= w2
w3 >>= 7
w4 >>= -9
w1 %= w2
w3 %= 7
w4 %= -9
w1 ^= w2
w3 ^= 7
w4 ^= -9
w1 = w2
w3 = 7
w4 = -9
w1 s>>= w2
w3 s>>= 7
w4 s>>= -9
w5 = -w5
w1 s/= w2
w1 s%= w2
w1 s/= 3
w1 s%= -3
w1 = (s8)w2
w1 = (s16)w2
r1 = be16 r1
r2 = le16 r2
r3 = bswap16 r3
r1 = be32 r1
r2 = le32 r2
r3 = bswap32 r3
r1 = be64 r1
r2 = le64 r2
r3 = bswap64 r3
r1 = 0x123456789abcdef0 ll
r2 = 0 ll
r3 = -1 ll
r9 = 0x80000000 ll
r0 = *(u8 *)skb[12]
r0 = *(u8 *)skb[r3]
r0 = *(u16 *)skb[12]
r0 = *(u16 *)skb[r3]
r0 = *(u32 *)skb[12]
r0 = *(u32 *)skb[r3]
r1 = *(u8 *)(r2 + 16)
r1 = *(u8 *)(r10 - 32768)
*(u8 *)(r10 - 8) = w3
*(u8 *)(r1 + 32767) = -5
*(u8 *)(r1 + 0) = 2147483647
r1 = *(u16 *)(r2 + 16)
r1 = *(u16 *)(r10 - 32768)
*(u16 *)(r10 - 8) = w3
*(u16 *)(r1 + 32767) = -5
*(u16 *)(r1 + 0) = 2147483647
r1 = *(u32 *)(r2 + 16)
r1 = *(u32 *)(r10 - 32768)
*(u32 *)(r10 - 8) = w3
*(u32 *)(r1 + 32767) = -5
*(u32 *)(r1 + 0) = 2147483647
r1 = *(u64 *)(r2 + 16)
r1 = *(u64 *)(r10 - 32768)
*(u64 *)(r10 - 8) = r3
*(u64 *)(r1 + 32767) = -5
*(u64 *)(r1 + 0) = 2147483647
r1 = *(s8 *)(r2 - 4)
r1 = *(s16 *)(r2 - 4)
r1 = *(s32 *)(r2 - 4)
lock *(u32 *)(r1 + 8) += w2
lock *(u32 *)(r1 + 8) |= w2
lock *(u32 *)(r1 + 8) &= w2
lock *(u32 *)(r1 + 8) ^= w2
w2 = atomic_fetch_add((u32 *)(r1 - 8), w2)
w2 = atomic_fetch_or((u32 *)(r1 - 8), w2)
w2 = atomic_fetch_and((u32 *)(r1 - 8), w2)
w2 = atomic_fetch_xor((u32 *)(r1 - 8), w2)
lock *(u64 *)(r1 + 8) += r2
lock *(u64 *)(r1 + 8) |= r2
lock *(u64 *)(r1 + 8) &= r2
lock *(u64 *)(r1 + 8) ^= r2
r2 = atomic_fetch_add((u64 *)(r1 - 8), r2)
r2 = atomic_fetch_or((u64 *)(r1 - 8), r2)
r2 = atomic_fetch_and((u64 *)(r1 - 8), r2)
r2 = atomic_fetch_xor((u64 *)(r1 - 8), r2)
r0 = cmpxchg_64(r1 + 4, r0, r2)
w0 = cmpxchg32_32(r1 - 4, w0, w3)
r2 = xchg_64(r1 + 0, r2)
w5 = xchg32_32(r6 + 2, w5)
if r1 == r2 goto +1
if r3 == 7 goto -1
if r4 == -2 goto +0
if r1 > r2 goto +1
if r3 > 7 goto -1
if r4 > -2 goto +0
if r1 >= r2 goto +1
if r3 >= 7 goto -1
if r4 >= -2 goto +0
if r1 & r2 goto +1
if r3 & 7 goto -1
if r4 & -2 goto +0
if r1 != r2 goto +1
if r3 != 7 goto -1
if r4 != -2 goto +0
if r1 s> r2 goto +1
if r3 s> 7 goto -1
if r4 s> -2 goto +0
if r1 s>= r2 goto +1
if r3 s>= 7 goto -1
if r4 s>= -2 goto +0
if r1 < r2 goto +1
if r3 < 7 goto -1
if r4 < -2 goto +0
if r1 <= r2 goto +1
if r3 <= 7 goto -1
if r4 <= -2 goto +0
if r1 s< r2 goto +1
if r3 s< 7 goto -1
if r4 s< -2 goto +0
if r1 s<= r2 goto +1
if r3 s<= 7 goto -1
if r4 s<= -2 goto +0
if w1 == w2 goto +1
if w3 == 7 goto -1
if w4 == -2 goto +0
if w1 > w2 goto +1
if w3 > 7 goto -1
if w4 > -2 goto +0
if w1 >= w2 goto +1
if w3 >= 7 goto -1
if w4 >= -2 goto +0
if w1 & w2 goto +1
if w3 & 7 goto -1
if w4 & -2 goto +0
if w1 != w2 goto +1
if w3 != 7 goto -1
if w4 != -2 goto +0
if w1 s> w2 goto +1
if w3 s> 7 goto -1
if w4 s> -2 goto +0
if w1 s>= w2 goto +1
if w3 s>= 7 goto -1
if w4 s>= -2 goto +0
if w1 < w2 goto +1
if w3 < 7 goto -1
if w4 < -2 goto +0
if w1 <= w2 goto +1
if w3 <= 7 goto -1
if w4 <= -2 goto +0
if w1 s< w2 goto +1
if w3 s< 7 goto -1
if w4 s< -2 goto +0
if w1 s<= w2 goto +1
if w3 s<= 7 goto -1
if w4 s<= -2 goto +0
goto +2
goto -1
gotol +7
gotol -3
call 1
call 211
call 212
call 500
exit
