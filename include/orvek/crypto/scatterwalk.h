// Skipping into and copying out of scatterlists for templates and the
// symmetric cipher walk. Written pages are marked for the data-cache flush
// the instruction-cache synchronisation needs.
#pragma once

#include <orvek/compiler.h>
#include <orvek/scatterlist.h>
#include <orvek/types.h>

namespace orvek {

// A position in a list: the entry and the byte offset from its page start
// (past one page for an entry that spans several).
struct scatter_walk {
    scatterlist* sg;
    unsigned offset;
};

inline void scatterwalk_start(scatter_walk* walk, scatterlist* sg)
{
    walk->sg = sg;
    walk->offset = sg->offset;
}

ORVEK_C_BEGIN
// The list src with len bytes skipped: an entry of src itself when len ends
// on an entry boundary (null past the end), else dst set up as a two-entry
// list that starts within an entry and chains to the rest.
scatterlist* scatterwalk_ffwd(scatterlist dst[2], scatterlist* src, unsigned len);
// Moves nbytes between buf and the walk's position: out 0 reads the list,
// 1 writes it, 2 only advances.
void scatterwalk_copychunks(void* buf, scatter_walk* walk, size_t nbytes, int out);
// nbytes from byte start of sg into buf (out 0) or from buf into it (out 1).
void scatterwalk_map_and_copy(void* buf, scatterlist* sg, unsigned start, unsigned nbytes, int out);
// Copies nbytes from list src to list dst; an in-place request copies
// nothing.
void memcpy_sglist(scatterlist* dst, scatterlist* src, unsigned nbytes);
ORVEK_C_END

}  // namespace orvek
