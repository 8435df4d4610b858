// DEFLATE decompression over zlib, in a caller-provided workspace.
#include "../zlib_common/workspace.h"

namespace orvek {

namespace {

// The state and the largest window (taken when the first output is written).
constexpr unsigned INFLATE_BLOCKS = 2;

void inflate_blocks(size_t* blocks)
{
    blocks[0] = orvek_zlib_inflate_state_size;
    blocks[1] = size_t(1) << MAX_WBITS;
}

}  // namespace

int zlib_inflate_workspacesize(void)
{
    size_t blocks[INFLATE_BLOCKS];
    inflate_blocks(blocks);
    return int(zlib_ws::bytes_for(blocks, INFLATE_BLOCKS));
}

int zlib_inflateInit2(z_streamp strm, int window_bits)
{
    size_t blocks[INFLATE_BLOCKS];
    inflate_blocks(blocks);
    return zlib_ws::init(strm, blocks, INFLATE_BLOCKS, [=](::z_stream* lib) {
        return inflateInit2_(lib, window_bits, ZLIB_VERSION, int(sizeof(::z_stream)));
    });
}

int zlib_inflate(z_streamp strm, int flush)
{
    return zlib_ws::run(strm, [=](::z_stream* lib) { return inflate(lib, flush); });
}

int zlib_inflateReset(z_streamp strm)
{
    return zlib_ws::run(strm, [](::z_stream* lib) { return inflateReset(lib); });
}

int zlib_inflateEnd(z_streamp strm)
{
    return zlib_ws::end(strm, [](::z_stream* lib) { return inflateEnd(lib); });
}

}  // namespace orvek
