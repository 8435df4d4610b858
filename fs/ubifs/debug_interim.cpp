// The least of the UBIFS self-checks and dumps the tree node cache calls,
// standing in until the debugging layer exists.
#include <orvek/printk.h>

#include "ubifs.h"

namespace orvek {

// TODO(interim): the index self-check is off; it passes.
int dbg_check_tnc(ubifs_info*, int) { return 0; }

// TODO(interim): the LEB-properties self-check of the commit's start is off;
// it passes.
int dbg_check_lprops(ubifs_info*) { return 0; }

// TODO(interim): the old-index self-check after the commit's end is off; it
// passes.
int dbg_check_old_index(ubifs_info*, ubifs_zbranch*) { return 0; }

// TODO(interim): a znode dump prints the znode's place and its branches.
void ubifs_dump_znode(const ubifs_info*, const ubifs_znode* znode)
{
    pr_err("znode %p, LEB %d:%d len %d parent %p iip %d level %d child_cnt %d flags %lx\n", static_cast<const void*>(znode),
           znode->lnum, znode->offs, znode->len, static_cast<const void*>(znode->parent), znode->iip, znode->level,
           znode->child_cnt, znode->flags);
    for (int n = 0; n < znode->child_cnt; n++) {
        const ubifs_zbranch* zbr = &znode->zbranch[n];
        pr_err("\t%d: LEB %d:%d len %d key (%u, %u)\n", n, zbr->lnum, zbr->offs, zbr->len, zbr->key.u32_[0],
               zbr->key.u32_[1]);
    }
}

// TODO(interim): the debugging layer's debugfs directory and switches do
// not exist yet; nothing is created and nothing removed.
void dbg_debugfs_init() {}
void dbg_debugfs_exit() {}

// TODO(interim): the per-mount error counters in sysfs do not exist yet;
// the directory is not made.
int ubifs_sysfs_init() { return 0; }
void ubifs_sysfs_exit() {}

}  // namespace orvek
