// The decompressors an initramfs image is unpacked with, over mutated
// streams: DEFLATE (zlib, gzip and raw framing), XZ (single-call and
// multi-call), zstd (one-shot and streaming) and raw LZMA1. The first byte
// picks the decoder and the size of the input pieces a multi-call decoder
// is fed; the output goes to a bounded buffer, whose end a stream may reach.
// Before that, the image is looked at as start-up first sees an initrd:
// a configuration trailer at its end is cut off when its checksum holds.
#include <orvek/lzma.h>
#include <orvek/slab.h>
#include <orvek/start.h>
#include <orvek/xz.h>
#include <orvek/zlib.h>
#include <orvek/zstd.h>

#include <vector>

#include "fuzz_support.h"
#include "internal.h"

namespace orvek {
namespace {

// Puts one input through the trailer check and then through one decoder. fuzz_input takes the
// first byte as control, copies the rest to a heap block of its own and points the initrd range at
// that block for strip_bootconfig_trailer. The whole block then goes to one of four stream
// functions, which write to one shared output buffer and drop the decoder's verdict, so a corrupt
// stream is an ordinary result. A trap marks a broken bound or a failed zlib set-up.
constexpr size_t OUT_SIZE = 256 << 10;
constexpr size_t MAX_WINDOW = 1 << 20;

u8* out_buffer()
{
    static std::unique_ptr<u8[]> out(new u8[OUT_SIZE]);
    return out.get();
}

// pos moves on only by the bytes consumed, so what a call leaves in avail_in is offered again.
// With len 10 and piece 4 the calls get 4, 4 and 2 bytes if each is used up, and the last one
// carries Z_FINISH.
void inflate_stream(const u8* in, size_t len, int window_bits, size_t piece)
{
    static std::vector<u8> workspace(static_cast<size_t>(zlib_inflate_workspacesize()));
    z_stream s = {};
    s.workspace = workspace.data();
    if (zlib_inflateInit2(&s, window_bits) != Z_OK)
        __builtin_trap();
    s.next_out = out_buffer();
    s.avail_out = OUT_SIZE;
    size_t pos = 0;
    // Bounds the loop even if zlib keeps returning Z_OK: 10 bytes allow at most 12 calls.
    for (size_t calls = 0; calls < len + 2; ++calls) {
        size_t n = len - pos < piece ? len - pos : piece;
        s.next_in = in + pos;
        s.avail_in = unsigned(n);
        int ret = zlib_inflate(&s, pos + n == len ? Z_FINISH : Z_NO_FLUSH);
        pos += n - s.avail_in;
        if (ret != Z_OK || (pos == len && n == 0) || !s.avail_out)
            break;
    }
    zlib_inflateEnd(&s);
}

void xz_stream(const u8* in, size_t len, bool single, size_t piece)
{
    xz_dec* s = xz_dec_init(single ? XZ_SINGLE : XZ_DYNALLOC, single ? 0 : MAX_WINDOW);
    if (!s)
        return;
    xz_buf b = {in, 0, 0, out_buffer(), 0, OUT_SIZE};
    if (single) {
        b.in_size = len;
        xz_dec_run(s, &b);
    } else {
        for (size_t calls = 0; calls < len + 2; ++calls) {
            // in_size is an end position, not a count: with len 10 and piece 4 it is 4, then 8,
            // then 10 as in_pos advances.
            b.in_size = len - b.in_pos < piece ? len : b.in_pos + piece;
            xz_ret ret = xz_dec_run(s, &b);
            if (ret != XZ_OK)
                break;
        }
    }
    xz_dec_end(s);
}

void zstd_stream(const u8* in, size_t len, bool single, size_t piece)
{
    if (single) {
        static std::vector<u8> workspace(zstd_dctx_workspace_bound());
        zstd_dctx* d = zstd_init_dctx(workspace.data(), workspace.size());
        if (d)
            zstd_decompress_dctx(d, out_buffer(), OUT_SIZE, in, len);
        return;
    }
    static std::vector<u8> workspace(zstd_dstream_workspace_bound(MAX_WINDOW));
    zstd_dstream* d = zstd_init_dstream(MAX_WINDOW, workspace.data(), workspace.size());
    if (!d)
        return;
    zstd_out_buffer out = {out_buffer(), OUT_SIZE, 0};
    size_t pos = 0;
    while (pos < len && out.pos < out.size) {
        size_t n = len - pos < piece ? len - pos : piece;
        zstd_in_buffer input = {in + pos, n, 0};
        size_t ret = zstd_decompress_stream(d, &out, &input);
        pos += input.pos;
        if (zstd_is_error(ret) || ret == 0 || (!input.pos && out.pos == out.size))
            break;
        // A call that took nothing would be given the same piece again, so the loop ends here.
        if (!input.pos && input.size)
            break;
    }
}

void* lzma_alloc(ISzAllocPtr, size_t size) { return kmalloc(size, GFP_KERNEL); }
void lzma_free(ISzAllocPtr, void* p) { kfree(p); }
const ISzAlloc lzma_allocator = {lzma_alloc, lzma_free};

void lzma_stream(const u8* in, size_t len, bool to_end)
{
    if (len < LZMA_PROPS_SIZE)
        return;
    // Both lengths go in as limits and come back as the amounts written and read, which the check
    // after the call relies on.
    SizeT out_len = OUT_SIZE, in_len = len - LZMA_PROPS_SIZE;
    ELzmaStatus status;
    LzmaDecode(out_buffer(), &out_len, in + LZMA_PROPS_SIZE, &in_len, in, LZMA_PROPS_SIZE,
               to_end ? LZMA_FINISH_END : LZMA_FINISH_ANY, &status, &lzma_allocator);
    if (out_len > OUT_SIZE || in_len > len - LZMA_PROPS_SIZE)
        __builtin_trap();
}

}  // namespace

int fuzz_input(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (256u << 10))
        return -1;
    fuzz::quiet_log();
    // The low three bits pick the decoder, bit 3 is the LZMA finish mode and the high four bits
    // set the piece: 0x41 means gzip in pieces of 16 bytes.
    unsigned pick = data[0] & 7;
    size_t piece = size_t(1) << (data[0] >> 4);  // 1 to 32768 bytes a call
    size_t len = size - 1;
    std::unique_ptr<u8[]> in(new u8[len ? len : 1]);
    memcpy(in.get(), data + 1, len);

    initrd_start = reinterpret_cast<unsigned long>(in.get());
    initrd_end = initrd_start + len;
    strip_bootconfig_trailer();
    // The pass may lower the end but never move it outside the block. The decoders below still get
    // the full len.
    if (initrd_end < initrd_start || initrd_end > initrd_start + len)
        __builtin_trap();
    // The block is freed on return, so the globals must not keep its address.
    initrd_start = initrd_end = 0;
    switch (pick) {
    case 0: inflate_stream(in.get(), len, 15, piece); break;
    case 1: inflate_stream(in.get(), len, 31, piece); break;
    case 2: inflate_stream(in.get(), len, -15, piece); break;
    case 3: xz_stream(in.get(), len, true, piece); break;
    case 4: xz_stream(in.get(), len, false, piece); break;
    case 5: zstd_stream(in.get(), len, true, piece); break;
    case 6: zstd_stream(in.get(), len, false, piece); break;
    default: lzma_stream(in.get(), len, data[0] & 8); break;
    }
    return 0;
}

}  // namespace orvek

int fuzz::test_one_input(const uint8_t* data, size_t size) { return orvek::fuzz_input(data, size); }
