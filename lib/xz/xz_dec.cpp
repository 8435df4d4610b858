// The XZ decoder over liblzma's stream decoder. In preallocated mode every
// block the library asks for comes from one arena taken at init and sized by
// the library's own estimate for the largest dictionary allowed, so decoding
// never allocates; in the other modes the library's requests go to kmalloc.
#include <orvek/slab.h>
#include <orvek/vmalloc.h>
#include <orvek/xz.h>

#include "../deps_arena/arena.h"

#define ORVEK_DEPS_C_HEADERS 1
#include <lzma.h>
#undef ORVEK_DEPS_C_HEADERS

namespace orvek {

struct xz_dec {
    lzma_stream strm;
    lzma_allocator allocator;
    xz_mode mode;
    u64 memlimit;
    bool ready;  // the library's decoder is set up
    deps_arena arena;
    void* arena_mem;
};

namespace {

// Room for the library's stream, block, index and filter records besides
// what its estimate counts.
constexpr size_t ARENA_SLACK = 32 * 1024;

void* arena_alloc(void* opaque, size_t count, size_t size)
{
    return deps_arena_alloc(&static_cast<xz_dec*>(opaque)->arena, count, size);
}

void arena_free(void* opaque, void* block) { deps_arena_free(&static_cast<xz_dec*>(opaque)->arena, block); }

void* heap_alloc(void* opaque, size_t count, size_t size) { return kmalloc_array(count, size, GFP_KERNEL); }

void heap_free(void* opaque, void* block) { kfree(block); }

// The library's memory estimate for a stream with a dictionary of dict_max
// and one branch/call/jump filter.
u64 memlimit_for(u32 dict_max)
{
    lzma_options_lzma lzma2 = {};
    lzma2.dict_size = dict_max < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : dict_max;
    const lzma_filter chain[] = {
        {LZMA_FILTER_X86, nullptr},
        {LZMA_FILTER_LZMA2, &lzma2},
        {LZMA_VLI_UNKNOWN, nullptr},
    };
    return lzma_raw_decoder_memusage(chain);
}

// Sets up the library's decoder for a new stream; on a stream that has one
// already, the library reuses its memory.
void start(xz_dec* s)
{
    s->strm.allocator = &s->allocator;
    // A check type this decoder cannot verify is reported rather than skipped.
    s->ready = lzma_stream_decoder(&s->strm, s->memlimit, LZMA_TELL_UNSUPPORTED_CHECK) == LZMA_OK;
}

xz_ret result(lzma_ret ret)
{
    switch (ret) {
    case LZMA_OK:
        return XZ_OK;
    case LZMA_STREAM_END:
        return XZ_STREAM_END;
    case LZMA_NO_CHECK:
    case LZMA_UNSUPPORTED_CHECK:
        return XZ_UNSUPPORTED_CHECK;
    case LZMA_MEM_ERROR:
        return XZ_MEM_ERROR;
    case LZMA_MEMLIMIT_ERROR:
        return XZ_MEMLIMIT_ERROR;
    case LZMA_FORMAT_ERROR:
        return XZ_FORMAT_ERROR;
    case LZMA_OPTIONS_ERROR:
        return XZ_OPTIONS_ERROR;
    case LZMA_BUF_ERROR:
        return XZ_BUF_ERROR;
    default:
        return XZ_DATA_ERROR;
    }
}

}  // namespace

xz_dec* xz_dec_init(xz_mode mode, u32 dict_max)
{
    auto* s = static_cast<xz_dec*>(kzalloc(sizeof(xz_dec), GFP_KERNEL));
    if (!s)
        return nullptr;
    s->mode = mode;
    s->memlimit = mode == XZ_PREALLOC || dict_max ? memlimit_for(dict_max) : UINT64_MAX;
    if (mode == XZ_PREALLOC) {
        if (s->memlimit == UINT64_MAX || s->memlimit > (u64(1) << 30)) {
            kfree(s);
            return nullptr;
        }
        size_t bytes = size_t(s->memlimit) + ARENA_SLACK;
        s->arena_mem = kvmalloc(bytes, GFP_KERNEL);
        if (!s->arena_mem) {
            kfree(s);
            return nullptr;
        }
        deps_arena_init(&s->arena, s->arena_mem, bytes);
        s->allocator = {arena_alloc, arena_free, s};
    } else {
        s->allocator = {heap_alloc, heap_free, s};
    }
    s->strm = LZMA_STREAM_INIT;
    start(s);
    if (!s->ready) {
        xz_dec_end(s);
        return nullptr;
    }
    return s;
}

xz_ret xz_dec_run(xz_dec* s, xz_buf* b)
{
    if (!s->ready)
        return XZ_MEM_ERROR;
    if (b->in_pos > b->in_size || b->out_pos > b->out_size)
        return XZ_BUF_ERROR;
    s->strm.next_in = b->in + b->in_pos;
    s->strm.avail_in = b->in_size - b->in_pos;
    s->strm.next_out = b->out + b->out_pos;
    s->strm.avail_out = b->out_size - b->out_pos;
    lzma_ret ret = lzma_code(&s->strm, LZMA_RUN);
    b->in_pos = b->in_size - s->strm.avail_in;
    b->out_pos = b->out_size - s->strm.avail_out;
    xz_ret r = result(ret);
    // A single call must reach the stream's end.
    if (s->mode == XZ_SINGLE && r == XZ_OK)
        r = XZ_BUF_ERROR;
    return r;
}

void xz_dec_reset(xz_dec* s)
{
    if (s->mode == XZ_PREALLOC) {
        // A fresh decoder from an empty arena, so that no stream's leftovers
        // take room from the next.
        lzma_end(&s->strm);
        s->strm = LZMA_STREAM_INIT;
        deps_arena_init(&s->arena, s->arena_mem, s->arena.size);
    }
    start(s);
}

void xz_dec_end(xz_dec* s)
{
    if (!s)
        return;
    lzma_end(&s->strm);
    kvfree(s->arena_mem);
    kfree(s);
}

}  // namespace orvek
