// rtime: pairs of (literal byte, repeat count), the repeat copying the bytes
// that followed the literal's previous occurrence.
#include <orvek/string.h>

#include "compr.h"
#include "jffs2_fs.h"

namespace orvek {

namespace {

int jffs2_rtime_compress(const u8* data_in, u8* cpage_out, u32* sourcelen, u32* dstlen)
{
    if (*dstlen <= 3 || !*sourcelen)
        return -1;
    u16 positions[256] = {};
    u32 pos = 0, outpos = 0;
    while (pos < *sourcelen && outpos <= *dstlen - 2) {
        u8 value = data_in[pos];
        cpage_out[outpos++] = value;
        pos++;
        u32 backpos = positions[value];
        positions[value] = u16(pos);
        u32 runlen = 0;
        while (backpos < pos && pos < *sourcelen && data_in[pos] == data_in[backpos] && runlen < 255) {
            pos++;
            backpos++;
            runlen++;
        }
        cpage_out[outpos++] = u8(runlen);
    }
    if (outpos >= pos)
        return -1;  // nothing gained
    *sourcelen = pos;
    *dstlen = outpos;
    return 0;
}

int jffs2_rtime_decompress(const u8* data_in, u8* cpage_out, u32 srclen, u32 destlen)
{
    u16 positions[256] = {};
    u32 inpos = 0, outpos = 0;
    while (outpos < destlen) {
        // A payload that ends before its output is complete is damaged.
        if (srclen - inpos < 2)
            return 1;
        u8 value = data_in[inpos++];
        u32 repeat = data_in[inpos++];
        cpage_out[outpos++] = value;
        u32 backoffs = positions[value];
        positions[value] = u16(outpos);
        if (repeat) {
            if (outpos + repeat > destlen)
                return 1;
            // Forward, byte by byte: an overlapping copy repeats a pattern.
            for (u32 i = 0; i < repeat; i++)
                cpage_out[outpos + i] = cpage_out[backoffs + i];
            outpos += repeat;
        }
    }
    return 0;
}

jffs2_compressor jffs2_rtime_comp = {
    .list = {},
    .priority = JFFS2_RTIME_PRIORITY,
    .name = "rtime",
    .compr = JFFS2_COMPR_RTIME,
    .compress = jffs2_rtime_compress,
    .decompress = jffs2_rtime_decompress,
    .usecount = 0,
};

}  // namespace

int jffs2_rtime_init() { return jffs2_register_compressor(&jffs2_rtime_comp); }

void jffs2_rtime_exit() { jffs2_unregister_compressor(&jffs2_rtime_comp); }

}  // namespace orvek
