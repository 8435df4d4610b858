// Mappings flagged IOMAP_F_BUFFER_HEAD: the write steps of their folios go
// through buffer heads.
//
// TODO(interim): buffer-head write preparation and completion come with
// block-mapped folio I/O; until then such a mapping fails its write with -EIO.
#include <orvek/bug.h>
#include <orvek/errno.h>

#include "internal.h"

namespace orvek {

int iomap_bh_write_begin(folio*, s64, size_t, const struct iomap*)
{
    WARN_ON_ONCE(1);
    return -EIO;
}

size_t iomap_bh_write_end(inode*, s64, size_t, size_t, folio*) { return 0; }

void iomap_bh_commit_write(folio*, size_t, size_t) {}

}  // namespace orvek
