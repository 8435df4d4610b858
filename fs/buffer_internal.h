// Shared by the buffer-head core (buffer.cpp) and the block-mapped folio
// operations (buffer_folio.cpp).
#pragma once

#include <orvek/buffer_head.h>
#include <orvek/errno.h>
#include <orvek/errseq.h>
#include <orvek/fs.h>
#include <orvek/pagemap.h>

namespace orvek {

// Records a write error where every kind of watcher finds it: the
// mapping's error sequence and flag, and its host's super block.
inline void buffer_record_write_error(address_space* mapping, int err)
{
    __filemap_set_wb_err(mapping, err);
    if (mapping->host && mapping->host->i_sb)
        errseq_set(&mapping->host->i_sb->s_wb_err, err);
    set_bit(err == -ENOSPC ? MAPPING_ENOSPC : MAPPING_EIO, &mapping->flags);
}

inline loff_t buffer_folio_pos(const folio* f) { return loff_t(folio_index(f)) << PAGE_SHIFT; }
inline size_t buffer_folio_size(const folio* f) { return PAGE_SIZE * size_t(folio_nr_pages(f)); }

}  // namespace orvek
