// DEFLATE compression over zlib, in a caller-provided workspace.
#include "../zlib_common/workspace.h"

#include <orvek/kernel.h>

namespace orvek {

namespace {

// The arena blocks deflate takes for the given window and memory level: the
// state, the sliding window (two windows' bytes), the chain and hash tables
// and the pending buffer.
unsigned deflate_blocks(int window_bits, int mem_level, size_t* blocks)
{
    if (window_bits < 0)
        window_bits = -window_bits;
    else if (window_bits > MAX_WBITS)
        window_bits -= 16;
    window_bits = clamp(window_bits, 9, MAX_WBITS);
    mem_level = clamp(mem_level, 1, MAX_MEM_LEVEL);
    size_t window = size_t(1) << window_bits;
    blocks[0] = orvek_zlib_deflate_state_size;
    blocks[1] = window * 2;
    blocks[2] = window * sizeof(u16);
    blocks[3] = (size_t(1) << (mem_level + 7)) * sizeof(u16);
    blocks[4] = (size_t(1) << (mem_level + 6)) * 4;
    return 5;
}

}  // namespace

int zlib_deflate_workspacesize(int window_bits, int mem_level)
{
    size_t blocks[5];
    unsigned n = deflate_blocks(window_bits, mem_level, blocks);
    return int(zlib_ws::bytes_for(blocks, n));
}

int zlib_deflateInit2(z_streamp strm, int level, int method, int window_bits, int mem_level,
                      int strategy)
{
    size_t blocks[5];
    unsigned n = deflate_blocks(window_bits, mem_level, blocks);
    return zlib_ws::init(strm, blocks, n, [=](::z_stream* lib) {
        return deflateInit2_(lib, level, method, window_bits, mem_level, strategy, ZLIB_VERSION,
                             int(sizeof(::z_stream)));
    });
}

int zlib_deflate(z_streamp strm, int flush)
{
    return zlib_ws::run(strm, [=](::z_stream* lib) { return deflate(lib, flush); });
}

int zlib_deflateReset(z_streamp strm)
{
    return zlib_ws::run(strm, [](::z_stream* lib) { return deflateReset(lib); });
}

int zlib_deflateEnd(z_streamp strm)
{
    return zlib_ws::end(strm, [](::z_stream* lib) { return deflateEnd(lib); });
}

}  // namespace orvek
