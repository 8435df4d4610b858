// Mappings flagged IOMAP_F_BUFFER_HEAD: the write steps of their folios go
// through buffer heads.
#include <orvek/buffer_head.h>
#include <orvek/fs.h>
#include <orvek/pagemap.h>

#include "internal.h"

namespace orvek {

int iomap_bh_write_begin(folio* f, s64 pos, size_t len, const struct iomap* m)
{
    return __block_write_begin_int(f, pos, unsigned(len), nullptr, m);
}

size_t iomap_bh_write_end(inode* ino, s64 pos, size_t len, size_t copied, folio* f)
{
    return size_t(block_write_end(nullptr, ino->i_mapping, pos, unsigned(len), unsigned(copied), folio_page(f, 0),
                                  nullptr));
}

void iomap_bh_commit_write(folio* f, size_t from, size_t to) { __block_commit_write(f, from, to); }

}  // namespace orvek
