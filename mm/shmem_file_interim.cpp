// TODO(interim): the tmpfile data side as far as names and links need it,
// until tmpfs file data exists: regular files have empty operations, the
// folio lookup only finds or adds a page-cache folio (no block charge, the
// mapping kept off reclaim), and eviction drops the pages and refunds the
// inode space; a truncation has no pages to drop.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/pagemap.h>
#include <orvek/shmem_fs.h>

#include "shmem_internal.h"

namespace orvek {

const address_space_operations shmem_aops = {};
const file_operations shmem_file_operations = {};

int shmem_get_folio(inode* ino, unsigned long index, folio** foliop, int sgp)
{
    address_space* mapping = ino->i_mapping;
    unsigned fgp = FGP_LOCK;
    if (sgp == SHMEM_GET_WRITE) {
        fgp |= FGP_CREAT;
        __atomic_fetch_or(&mapping->flags, 1ul << AS_UNEVICTABLE, __ATOMIC_SEQ_CST);
    } else if (loff_t(index) << PAGE_SHIFT >= ino->i_size) {
        return -EINVAL;
    }
    folio* f = __filemap_get_folio(mapping, index, fgp, mapping_gfp_mask(mapping));
    if (IS_ERR(f)) {
        if (sgp != SHMEM_GET_WRITE && PTR_ERR(f) == -ENOENT) {
            *foliop = nullptr;
            return 0;
        }
        return int(PTR_ERR(f));
    }
    *foliop = f;
    return 0;
}

// Nothing is charged here, so regular files never hold pages to drop.
void shmem_truncate_range(inode*, loff_t, loff_t) {}

void shmem_evict_inode(inode* ino)
{
    // Only a long symlink has a folio here: page 0.
    folio* f = __filemap_get_folio(&ino->i_data, 0, FGP_LOCK, gfp_t{});
    if (!IS_ERR(f)) {
        filemap_remove_folio(f);
        folio_unlock(f);
        folio_put(f);
    }
    truncate_inode_pages_final(&ino->i_data);
    shmem_free_inode(ino->i_sb, 0);
    clear_inode(ino);
}

}  // namespace orvek
