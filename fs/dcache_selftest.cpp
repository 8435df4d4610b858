// The boot option "dcache_selftest" fills a pseudo superblock with 10,000
// dentries bound to inodes once the initcalls run, drops them onto the LRU
// and shrinks every cache: the pruning of the superblock's LRUs must take
// the dentry and inode counts back to where they started.
#include <orvek/init.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/shrinker.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

bool dcache_selftest_requested;

__init int dcache_selftest_setup(char*)
{
    dcache_selftest_requested = true;
    return 1;
}
__setup("dcache_selftest", dcache_selftest_setup);

constexpr int nr_selftest_entries = 10000;

fs_type selftest_fs_type = {.name = "selftest"};
superblock selftest_sb;

// The superblock's share of reclaim: its unused dentries, then its unused
// inodes.
unsigned long selftest_count(shrinker*, shrink_control*)
{
    return list_lru_count(&selftest_sb.s_dentry_lru) + list_lru_count(&selftest_sb.s_inode_lru);
}

unsigned long selftest_scan(shrinker*, shrink_control* sc)
{
    unsigned long n = sc->nr_to_scan;
    long freed = prune_dcache_sb(&selftest_sb, sc);
    sc->nr_to_scan = n;
    freed += prune_icache_sb(&selftest_sb, sc);
    return static_cast<unsigned long>(freed);
}

int selftest_sb_init()
{
    static const superblock_operations ops = {};
    superblock* sb = &selftest_sb;
    sb->s_op = &ops;
    sb->s_type = &selftest_fs_type;
    strscpy(sb->s_id, "selftest", sizeof(sb->s_id));
    sb->s_flags = SB_ACTIVE;
    sb->s_blocksize_bits = 12;
    sb->s_user_ns = &init_user_ns;
    init_rwsem(&sb->s_umount);
    mutex_init(&sb->s_vfs_rename_mutex);
    INIT_LIST_HEAD(&sb->s_inodes);
    INIT_LIST_HEAD(&sb->s_inodes_wb);
    INIT_LIST_HEAD(&sb->s_list);
    if (list_lru_init(&sb->s_dentry_lru) || list_lru_init(&sb->s_inode_lru))
        return -ENOMEM;
    sb->s_shrink.count_objects = selftest_count;
    sb->s_shrink.scan_objects = selftest_scan;
    sb->s_shrink.seeks = DEFAULT_SEEKS;
    sb->s_shrink.batch = 1024;
    return register_shrinker(&sb->s_shrink, "sb-%s", selftest_fs_type.name);
}

// What is left of the test's own objects: the root's children and the
// superblock's inodes. The system-wide counts are not used for this, as the
// rest of the boot (helpers started for uevents, the initramfs) makes and
// frees dentries and inodes while the test runs.
long children_of(dentry* d)
{
    long n = 0;
    for (list_head* p = d->d_subdirs.next; p != &d->d_subdirs; p = p->next)
        ++n;
    return n;
}

long inodes_of(superblock* sb)
{
    long n = 0;
    for (list_head* p = sb->s_inodes.next; p != &sb->s_inodes; p = p->next)
        ++n;
    return n;
}

int dcache_selftest()
{
    long dentries_before = dcache_counters.nr_dentry;
    long inodes_before = icache_counters.nr_inodes;
    int ret = selftest_sb_init();
    if (ret) {
        pr_err("dcache_selftest: no superblock (%d): failures\n", ret);
        return ret;
    }
    inode* dir = new_inode(&selftest_sb);
    if (!dir) {
        pr_err("dcache_selftest: no root inode: failures\n");
        return -ENOMEM;
    }
    dir->i_mode = S_IFDIR | 0755;
    dentry* root = d_make_root(dir);
    if (!root) {
        pr_err("dcache_selftest: no root dentry: failures\n");
        return -ENOMEM;
    }

    int made = 0;
    for (; made < nr_selftest_entries; ++made) {
        char name[16];
        snprintf(name, sizeof(name), "entry%d", made);
        dentry* d = d_alloc_name(root, name);
        inode* ino = d ? new_inode(&selftest_sb) : nullptr;
        if (!ino) {
            dput(d);
            break;
        }
        ino->i_mode = S_IFREG | 0644;
        ino->i_ino = get_next_ino();
        d_add(d, ino);
        dput(d);
    }
    unsigned long listed = list_lru_count(&selftest_sb.s_dentry_lru);
    pr_info("dcache_selftest: %d dentries and inodes made, %lu unused\n", made, listed);

    drop_slab();
    unsigned long left = list_lru_count(&selftest_sb.s_dentry_lru);
    long dentries_left = children_of(root);
    long inodes_left = inodes_of(&selftest_sb) - 1;

    d_drop(root);
    dput(root);
    unregister_shrinker(&selftest_sb.s_shrink);
    rcu_barrier();
    long dentries_after = long(list_lru_count(&selftest_sb.s_dentry_lru));
    long inodes_after = inodes_of(&selftest_sb);

    if (made != nr_selftest_entries || listed != static_cast<unsigned long>(made) || left || dentries_left || inodes_left ||
        dentries_after || inodes_after) {
        pr_err("dcache_selftest: failures: %lu left on the LRU, %ld dentries and %ld inodes left after "
               "shrinking, %ld and %ld at the end\n",
               left, dentries_left, inodes_left, dentries_after, inodes_after);
        return -EIO;
    }
    pr_info("dcache_selftest: drop_slab freed every dentry and inode of the test (system counts %ld and %ld "
            "before, %ld and %ld now)\n",
            dentries_before, inodes_before, dcache_counters.nr_dentry, icache_counters.nr_inodes);
    return 0;
}

__init int dcache_selftest_init()
{
    if (dcache_selftest_requested)
        dcache_selftest();
    return 0;
}
late_initcall(dcache_selftest_init);

}  // namespace

}  // namespace orvek
