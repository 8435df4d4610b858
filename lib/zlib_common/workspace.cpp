// Workspace handling shared by the zlib adapters.
#include "workspace.h"

#include <orvek/kernel.h>

namespace orvek::zlib_ws {

namespace {

// Rounded up to a multiple of 8 so the arena that start() places right behind the header keeps the
// 8-byte alignment of the workspace itself; a header of 100 bytes would take 104.
constexpr size_t header_bytes() { return ALIGN(sizeof(header), size_t(8)); }

// Adds up what each block costs inside the arena, not its bare size. bytes_for() and start() both
// use this sum, so the size a caller is told matches the arena set up later for the same blocks.
size_t arena_bytes(const size_t* blocks, unsigned count)
{
    size_t total = 0;
    for (unsigned i = 0; i < count; i++)
        total += deps_arena_block_bytes(blocks[i]);
    return total;
}

voidpf arena_alloc(voidpf opaque, uInt items, uInt size)
{
    return deps_arena_alloc(static_cast<deps_arena*>(opaque), items, size);
}

void arena_free(voidpf opaque, voidpf block) { deps_arena_free(static_cast<deps_arena*>(opaque), block); }

}  // namespace

size_t bytes_for(const size_t* blocks, unsigned count) { return header_bytes() + arena_bytes(blocks, count); }

::z_stream* start(z_stream* strm, const size_t* blocks, unsigned count)
{
    if (!strm || !strm->workspace)
        return nullptr;
    auto* h = static_cast<header*>(strm->workspace);
    *h = header{};
    // The caller sized the workspace for these blocks (or larger).
    deps_arena_init(&h->arena, static_cast<u8*>(strm->workspace) + header_bytes(),
                    arena_bytes(blocks, count));
    h->lib.zalloc = arena_alloc;
    h->lib.zfree = arena_free;
    h->lib.opaque = &h->arena;
    // lib is the first member of header, so this equals the workspace address; lib_of() takes that
    // equality as the mark of an initialised stream.
    strm->state = &h->lib;
    strm->msg = nullptr;
    return &h->lib;
}

::z_stream* lib_of(z_stream* strm)
{
    if (!strm || !strm->workspace || strm->state != strm->workspace)
        return nullptr;
    return static_cast<::z_stream*>(strm->state);
}

void to_lib(const z_stream* strm, ::z_stream* lib)
{
    lib->next_in = const_cast<Bytef*>(strm->next_in);
    lib->avail_in = strm->avail_in;
    lib->total_in = strm->total_in;
    lib->next_out = strm->next_out;
    lib->avail_out = strm->avail_out;
    lib->total_out = strm->total_out;
}

// Besides the fields to_lib() sends, msg, data_type and adler come back; they travel in this
// direction only.
void from_lib(z_stream* strm, const ::z_stream* lib)
{
    strm->next_in = lib->next_in;
    strm->avail_in = lib->avail_in;
    strm->total_in = lib->total_in;
    strm->next_out = lib->next_out;
    strm->avail_out = lib->avail_out;
    strm->total_out = lib->total_out;
    strm->msg = lib->msg;
    strm->data_type = lib->data_type;
    strm->adler = lib->adler;
}

}  // namespace orvek::zlib_ws
