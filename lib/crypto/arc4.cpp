// ARC4. x is the index of the next output step (it starts at 1, as the
// first step of the cipher increments it before use) and y the running
// second index.
#include <orvek/crypto/arc4.h>
#include <orvek/export.h>

namespace orvek {

int arc4_setkey(arc4_state* ctx, const u8* in_key, unsigned key_len)
{
    ctx->x = 1;
    ctx->y = 0;
    for (unsigned i = 0; i < 256; ++i)
        ctx->S[i] = i;
    u32 j = 0;
    unsigned k = 0;
    for (unsigned i = 0; i < 256; ++i) {
        u32 a = ctx->S[i];
        j = (j + in_key[k] + a) & 0xff;
        ctx->S[i] = ctx->S[j];
        ctx->S[j] = a;
        if (++k >= key_len)
            k = 0;
    }
    return 0;
}

void arc4_crypt(arc4_state* ctx, u8* out, const u8* in, unsigned len)
{
    if (!len)
        return;
    u32* S = ctx->S;
    u32 x = ctx->x;
    u32 y = ctx->y;
    for (unsigned n = 0; n < len; ++n) {
        u32 a = S[x];
        y = (y + a) & 0xff;
        u32 b = S[y];
        S[x] = b;
        S[y] = a;
        out[n] = u8(in[n] ^ S[(a + b) & 0xff]);
        x = (x + 1) & 0xff;
    }
    ctx->x = x;
    ctx->y = y;
}

EXPORT_SYMBOL(arc4_crypt);
EXPORT_SYMBOL(arc4_setkey);

}  // namespace orvek
