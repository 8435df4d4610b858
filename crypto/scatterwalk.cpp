// Scatterlist helpers of the templates and the symmetric cipher walk. An
// entry's data runs from its offset to offset + length, pages of the
// linear map one after another, so a position is kept as the offset from
// the entry's first page and may lie past that page.
#include <orvek/crypto/scatterwalk.h>
#include <orvek/export.h>
#include <orvek/mm.h>
#include <orvek/pagemap.h>
#include <orvek/string.h>

namespace orvek {

namespace {

unsigned sg_end(const scatterlist* sg) { return sg->offset + sg->length; }

// The offset may exceed a page: the entry's pages are contiguous in the linear map, so the first
// page's address serves for all of them.
u8* walk_addr(const scatterlist* sg, unsigned offset) { return static_cast<u8*>(page_address(sg_page(sg))) + offset; }

// The written page is cleaned from the data cache before it is executed.
void mark_page_written(page* pg) { folio_clear_flag(page_folio(pg), PG_dcache_clean); }

// len must not be zero, since offset + len - 1 names the last byte written. With 4096-byte pages,
// offset 4000 and len 200 end at byte 4199, so pages 0 and 1 are marked.
void mark_range_written(const scatterlist* sg, unsigned offset, unsigned len)
{
    for (unsigned p = offset >> PAGE_SHIFT; p <= (offset + len - 1) >> PAGE_SHIFT; ++p)
        mark_page_written(sg_page(sg) + p);
}

}  // namespace

// Returns src itself, an entry further on, or dst describing the rest of a partly skipped entry
// with the remaining list chained on. Null means that the list ended within or exactly at len. The
// result may point into dst, so dst must live as long as it is used.
scatterlist* scatterwalk_ffwd(scatterlist dst[2], scatterlist* src, unsigned len)
{
    for (;;) {
        if (!len)
            return src;
        if (src->length > len)
            break;
        len -= src->length;
        src = sg_next(src);
        if (!src)
            return nullptr;
    }
    sg_init_table(dst, 2);
    // Skipping 30 bytes of a 100-byte entry at offset 8 leaves 70 bytes at offset 38.
    sg_set_page(dst, sg_page(src), src->length - len, src->offset + len);
    scatterlist* next = sg_next(src);
    if (next)
        sg_chain(dst, 2, next);
    else
        sg_mark_end(dst);
    return dst;
}

// Copies from the list for out = 0 and into it for out = 1, at most one page at a time. The walk
// keeps its place between calls.
void scatterwalk_copychunks(void* buf, scatter_walk* walk, size_t nbytes, int out)
{
    u8* p = static_cast<u8*>(buf);
    while (nbytes) {
        unsigned in_page = PAGE_SIZE - (walk->offset & (PAGE_SIZE - 1));
        unsigned len = sg_end(walk->sg) - walk->offset;
        if (len > in_page)
            len = in_page;
        if (len > nbytes)
            len = unsigned(nbytes);
        if (out == 0)
            memcpy(p, walk_addr(walk->sg, walk->offset), len);
        else if (out == 1)
            memcpy(walk_addr(walk->sg, walk->offset), p, len);
        walk->offset += len;
        p += len;
        nbytes -= len;
        // Leaves before marking the last page or moving to the next entry.
        // scatterwalk_map_and_copy marks that page itself; a later call on a walk at an entry's
        // end gets len = 0 and moves on, which is why len is tested below.
        if (!nbytes)
            break;
        if (out == 1 && len)
            mark_page_written(sg_page(walk->sg) + ((walk->offset - 1) >> PAGE_SHIFT));
        if (walk->offset >= sg_end(walk->sg)) {
            scatterlist* next = sg_next(walk->sg);
            if (!next)
                break;
            scatterwalk_start(walk, next);
        }
    }
}

void scatterwalk_map_and_copy(void* buf, scatterlist* sg, unsigned start, unsigned nbytes, int out)
{
    if (!nbytes)
        return;
    scatterlist tmp[2];
    sg = scatterwalk_ffwd(tmp, sg, start);
    if (!sg)
        return;
    scatter_walk walk;
    scatterwalk_start(&walk, sg);
    scatterwalk_copychunks(buf, &walk, nbytes, out);
    // The offset has moved only if something was written in the current entry.
    if (out == 1 && walk.offset > walk.sg->offset)
        mark_page_written(sg_page(walk.sg) + ((walk.offset - 1) >> PAGE_SHIFT));
}

void memcpy_sglist(scatterlist* dst, scatterlist* src, unsigned nbytes)
{
    if (!nbytes)
        return;
    scatter_walk sw, dw;
    scatterwalk_start(&sw, src);
    scatterwalk_start(&dw, dst);
    while (nbytes) {
        unsigned slen = sg_end(sw.sg) - sw.offset;
        unsigned dlen = sg_end(dw.sg) - dw.offset;
        // Each step is bounded by the shorter remainder of the two entries, so the lists may be
        // split differently.
        unsigned n = slen < dlen ? slen : dlen;
        if (n > nbytes)
            n = nbytes;
        if (n) {
            u8* s = walk_addr(sw.sg, sw.offset);
            u8* d = walk_addr(dw.sg, dw.offset);
            // Nothing needs copying when both lists name the same memory.
            if (s != d)
                memcpy(d, s, n);
            mark_range_written(dw.sg, dw.offset, n);
            sw.offset += n;
            dw.offset += n;
            nbytes -= n;
        }
        if (!nbytes)
            break;
        if (sw.offset >= sg_end(sw.sg)) {
            scatterlist* next = sg_next(sw.sg);
            // If either list ends early, the copy stops there without an error.
            if (!next)
                break;
            scatterwalk_start(&sw, next);
        }
        if (dw.offset >= sg_end(dw.sg)) {
            scatterlist* next = sg_next(dw.sg);
            if (!next)
                break;
            scatterwalk_start(&dw, next);
        }
    }
}

EXPORT_SYMBOL(memcpy_sglist);
EXPORT_SYMBOL(scatterwalk_copychunks);
EXPORT_SYMBOL(scatterwalk_ffwd);
EXPORT_SYMBOL(scatterwalk_map_and_copy);

}  // namespace orvek
