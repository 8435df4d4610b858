// UBIFS as the VFS sees it: start-up and exit, naming and opening the
// volume, the mount options, mounting with its undo ladder, the inode cache
// and reading inodes, the space report, the option display and unmounting.
#include <orvek/backing-dev.h>
#include <orvek/ctype.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/kdev_t.h>
#include <orvek/kstrtox.h>
#include <orvek/kthread.h>
#include <orvek/mtd/ubi.h>
#include <orvek/writeback.h>
#include <orvek/bitops.h>
#include <orvek/mm.h>
#include <orvek/pagemap.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/seq_file.h>
#include <orvek/shrinker.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/statfs.h>
#include <orvek/string.h>
#include <orvek/user_namespace.h>
#include <orvek/vmalloc.h>
#include <orvek/wait.h>

#include "debug.h"
#include "flash.h"
#include "journal.h"
#include "lpt.h"
#include "tnc.h"
#include "ubifs.h"
#include "ubifs_info.h"

namespace orvek {

// Connects the VFS to a UBIFS volume through one ubifs_info per mount, which hangs off the
// superblock's s_fs_info and is freed by kill_ubifs_super. ubifs_mount opens the volume and finds
// or creates the superblock; for a new one ubifs_fill_super parses the options and runs
// mount_ubifs, whose stages a guard object rolls back on failure. Afterwards the VFS enters
// through the operations table for inode write-back and eviction, sync, statfs, remount and
// unmount. Mounting, unmounting and the switches between read-only and read-write run under
// umount_mutex. ubifs_init creates the slab and the other helpers before it registers the file
// system type, because a mount may follow at once.
kmem_cache* ubifs_inode_slab;

namespace {

constexpr unsigned long UBIFS_SUPER_MAGIC = 0x24051905;
constexpr int UBIFS_MIN_LEB_SZ = 15360;
constexpr int UBIFS_MIN_LEB_CNT = 17;
constexpr int UBIFS_MIN_IO_SZ = 8;
constexpr int BOTTOM_UP_HEIGHT = 64;
constexpr int UBIFS_MAX_BULK_READ_BUF = UBIFS_MAX_BULK_READ * UBIFS_MAX_DATA_NODE_SZ;
// A data node with room for a compressed block twice the block's size.
constexpr int WRITE_RESERVE_BUF_SZ = UBIFS_DATA_NODE_SZ + UBIFS_BLOCK_SIZE * 2;
// The second size bu_init tries, 131072 bytes, when the full bulk-read buffer cannot be allocated.
constexpr int BULK_READ_FALLBACK = 128 * 1024;

// Declared ahead because ubifs_fill_super needs the operations table, while the table itself is
// defined after the functions it names.
const superblock_operations* ubifs_sops();

// The VFS part of each cached object is set up once, when the slab makes it.
void inode_slab_ctor(void* obj) { inode_init_once(&static_cast<ubifs_inode*>(obj)->vfs_inode); }

// ---- the inode cache ---------------------------------------------------------

inode* ubifs_alloc_inode(superblock*)
{
    // GFP_NOFS keeps memory reclaim from calling back into a file system, whose locks the caller
    // may hold.
    auto ui = static_cast<ubifs_inode*>(kmem_cache_alloc(ubifs_inode_slab, GFP_NOFS));
    if (!ui)
        return nullptr;
    // Everything behind the VFS inode starts cleared.
    memset(reinterpret_cast<u8*>(ui) + sizeof(inode), 0, sizeof(ubifs_inode) - sizeof(inode));
    // Both locks lie in the part just cleared, so they are set up after the memset and on each
    // allocation, unlike the VFS inode, which the slab constructor prepares once per object.
    mutex_init(&ui->ui_mutex);
    init_rwsem(&ui->xattr_sem);
    return &ui->vfs_inode;
}

void ubifs_free_inode(inode* ino)
{
    ubifs_inode* ui = ubifs_inode_of(ino);
    // ubifs_iget puts the symlink target, extended attribute value or device number here. For
    // other inodes the pointer is still null from ubifs_alloc_inode, which kfree accepts.
    kfree(ui->data);
    kmem_cache_free(ubifs_inode_slab, ui);
}

// Marks the inode for write-back and nothing more. The caller must hold ui_mutex, the lock under
// which ubifs_write_inode tests and clears the flag.
void ubifs_dirty_inode(inode* ino, int)
{
    ubifs_info* c = static_cast<ubifs_info*>(ino->i_sb->s_fs_info);
    ubifs_inode* ui = ubifs_inode_of(ino);
    ubifs_assert(c, mutex_is_locked(&ui->ui_mutex));
    if (!ui->dirty)
        ui->dirty = 1;
}

// Writes a dirty inode to the journal and gives back the budget held for it. Bad inodes and inodes
// that are already clean return 0 without touching the budget.
int ubifs_write_inode(inode* ino, writeback_control*)
{
    ubifs_info* c = static_cast<ubifs_info*>(ino->i_sb->s_fs_info);
    ubifs_inode* ui = ubifs_inode_of(ino);
    int err = 0;
    ubifs_assert(c, !ui->xattr);
    if (is_bad_inode(ino))
        return 0;
    {
        mutex_guard lock(&ui->ui_mutex);
        // Tested under the lock, since another writer may have cleaned the inode while this one
        // waited; the budget was then released there.
        if (!ui->dirty)
            return 0;
        // An inode without links is an orphan that eviction deletes.
        if (ino->i_nlink) {
            err = ubifs_jnl_write_inode(c, ino);
            if (err)
                ubifs_err(c, "can't write inode %lu, error %d", ino->i_ino, err);
            else
                err = dbg_check_inode_size(c, ino, ui->ui_size);
        }
        // Cleared even when the write failed. The release below goes with this step, so a later
        // write-back or eviction that finds the flag clear does not return the same budget twice.
        ui->dirty = 0;
    }
    ubifs_release_dirty_inode_budget(c, ui->data_len);
    return err;
}

// Returning 1 makes the VFS evict the inode with its last reference. An inode that has links and
// is still hashed gives 0 and may stay in the cache.
int ubifs_drop_inode(inode* ino) { return ino->i_nlink == 0 || inode_unhashed(ino) ? 1 : 0; }

// Ends an inode's life in memory. One that still has links just loses its cached pages; one
// without links is also deleted from flash, unless it is bad. Extended attribute inodes skip both
// parts and go straight to the budget step.
void ubifs_evict_inode(inode* ino)
{
    ubifs_info* c = static_cast<ubifs_info*>(ino->i_sb->s_fs_info);
    ubifs_inode* ui = ubifs_inode_of(ino);
    if (!ui->xattr) {
        ubifs_assert(c, !atomic_read(&ino->i_count));
        truncate_inode_pages_final(&ino->i_data);
        if (ino->i_nlink) {
            clear_inode(ino);
            return;
        }
    }
    if (!ui->xattr && !is_bad_inode(ino)) {
        // The last link is gone: the inode leaves the flash.
        ino->i_size = 0;
        ui->ui_size = 0;
        int err = ubifs_jnl_delete_inode(c, ino);
        if (err)
            ubifs_err(c, "can't delete inode %lu, error %d", ino->i_ino, err);
    }
    // Deleted, bad and extended attribute inodes arrive here. A dirty one still holds budget,
    // which is returned now. Otherwise the no-space marks are reset, since a deletion may have
    // made room.
    if (ui->dirty)
        ubifs_release_dirty_inode_budget(c, ui->data_len);
    else
        c->bi.nospace = c->bi.nospace_rp = 0;
    clear_inode(ino);
}

// ---- naming the volume -----------------------------------------------------------

// A number at s with the base its prefix chooses; *end past it.
bool read_num(const char* s, const char** end, int* out)
{
    // At least one digit is required, so an empty string, a sign or a letter is refused before the
    // conversion.
    if (!isdigit(static_cast<unsigned char>(*s)))
        return false;
    char* e;
    // With base 0, "10" gives 10, "010" gives 8 and "0x10" gives 16.
    unsigned long v = simple_strtoul(s, &e, 0);
    // The result is stored in an int: 2147483647 is accepted, 2147483648 is refused.
    if (v > 0x7FFFFFFF)
        return false;
    *out = int(v);
    *end = e;
    return true;
}

// Tries the name as a path first and then as one of the "ubi" forms: ubi1_3 is volume 3 of device
// 1, and ubi1:data is the volume named data on device 1. A name that fits no form gives -EINVAL;
// the result is an error pointer, not null.
ubi_volume_desc* open_ubi(const char* name, int mode)
{
    if (!name || !*name)
        return ERR_PTR<ubi_volume_desc>(-EINVAL);
    ubi_volume_desc* ubi = ubi_open_volume_path(name, mode);
    if (!IS_ERR(ubi))
        return ubi;
    if (strncmp(name, "ubi", 3) != 0)
        return ERR_PTR<ubi_volume_desc>(-EINVAL);
    // Parsing resumes behind the three letters "ubi".
    const char* p = name + 3;
    // ubi:NAME and ubi!NAME: a volume by name on device 0.
    if ((*p == ':' || *p == '!') && p[1])
        return ubi_open_volume_nm(0, p + 1, mode);
    const char* end;
    int dev;
    if (!read_num(p, &end, &dev))
        return ERR_PTR<ubi_volume_desc>(-EINVAL);
    if (!*end)
        return ubi_open_volume(0, dev, mode);  // ubiY: volume Y of device 0
    if (*end == '_' && isdigit(static_cast<unsigned char>(end[1]))) {
        int vol;
        const char* end2;
        // Nothing may follow the volume number: ubi0_1 is opened, ubi0_1x is refused.
        if (!read_num(end + 1, &end2, &vol) || *end2)
            return ERR_PTR<ubi_volume_desc>(-EINVAL);
        return ubi_open_volume(dev, vol, mode);
    }
    if ((*end == ':' || *end == '!') && end[1])
        return ubi_open_volume_nm(dev, end + 1, mode);
    return ERR_PTR<ubi_volume_desc>(-EINVAL);
}

// ---- options ---------------------------------------------------------------------

bool opt_is(const char* item, const char* name) { return strcmp(item, name) == 0; }
// The result points into item itself: "compr=lzo" with the prefix "compr=" gives the address of
// "lzo". A value that must outlive the option string has to be copied, as the authentication names
// are.
const char* opt_val(const char* item, const char* prefix)
{
    size_t n = strlen(prefix);
    return strncmp(item, prefix, n) == 0 ? item + n : nullptr;
}

// Applies one option. The mount_opts fields record what was asked for, with 0 left for "not
// given", and ubifs_show_options prints from them; fields such as bulk_read and default_compr hold
// the setting in force. An option with both kinds must set both.
int parse_one(ubifs_info* c, char* item, int is_remount)
{
    const char* v;
    if (opt_is(item, "fast_unmount")) {
        c->mount_opts.unmount_mode = 2;
    } else if (opt_is(item, "norm_unmount")) {
        c->mount_opts.unmount_mode = 1;
    } else if (opt_is(item, "bulk_read")) {
        c->mount_opts.bulk_read = 2;
        c->bulk_read = 1;
    } else if (opt_is(item, "no_bulk_read")) {
        c->mount_opts.bulk_read = 1;
        c->bulk_read = 0;
    } else if (opt_is(item, "chk_data_crc")) {
        c->mount_opts.chk_data_crc = 2;
        // The field in force has the opposite sense to the recorded one: chk_data_crc stores 2
        // above and 0 here, no_chk_data_crc stores 1 and 1.
        c->no_chk_data_crc = 0;
    } else if (opt_is(item, "no_chk_data_crc")) {
        c->mount_opts.chk_data_crc = 1;
        c->no_chk_data_crc = 1;
    } else if ((v = opt_val(item, "compr="))) {
        // -1 marks "no match", because 0 is a valid compressor index.
        int t = -1;
        for (int i = 0; i < UBIFS_COMPR_TYPES_CNT; i++)
            if (strcmp(v, ubifs_compr_name(c, i)) == 0)
                t = i;
        if (t < 0) {
            ubifs_err(c, "unknown compressor \"%s\"", v);
            return -EINVAL;
        }
        c->mount_opts.override_compr = 1;
        c->mount_opts.compr_type = unsigned(t);
        c->default_compr = unsigned(t);
    } else if ((v = opt_val(item, "auth_key="))) {
        // The name is taken at the first mount; on a remount the option is accepted and ignored.
        // Freeing the old copy first keeps a repeated option from leaking it.
        if (!is_remount) {
            kfree(c->auth_key_name);
            c->auth_key_name = kstrdup(v, GFP_KERNEL);
            if (!c->auth_key_name)
                return -ENOMEM;
        }
    } else if ((v = opt_val(item, "auth_hash_name="))) {
        if (!is_remount) {
            kfree(c->auth_hash_name);
            c->auth_hash_name = kstrdup(v, GFP_KERNEL);
            if (!c->auth_hash_name)
                return -ENOMEM;
        }
    } else if (opt_val(item, "ubi=") || opt_val(item, "vol=")) {
        // Named by the device already.
    } else if ((v = opt_val(item, "assert="))) {
        if (opt_is(v, "report"))
            c->assert_action = ASSACT_REPORT;
        else if (opt_is(v, "read-only"))
            c->assert_action = ASSACT_RO;
        else if (opt_is(v, "panic"))
            c->assert_action = ASSACT_PANIC;
        else {
            ubifs_err(c, "unknown assert action \"%s\"", v);
            return -EINVAL;
        }
    } else {
        pr_notice("UBIFS: parse %s\n", item);
        if (opt_is(item, "sync")) {
            // This goes straight to the superblock, so vfs_sb must be set before options are
            // parsed; ubifs_fill_super does that at its start.
            c->vfs_sb->s_flags |= SB_SYNCHRONOUS;
        } else {
            ubifs_err(c, "unrecognized mount option \"%s\" or missing value", item);
            return -EINVAL;
        }
    }
    return 0;
}

// ---- mount helpers ------------------------------------------------------------------

int bud_wbuf_callback(ubifs_info* c, int lnum, int free, int pad)
{
    // alloc_wbufs installs this as the sync callback of each journal head's write-buffer; it hands
    // the LEB's new free and padding figures to the LEB properties.
    return ubifs_update_one_lp(c, lnum, free, pad, 0, 0);
}

// Geometry from the volume, before the superblock is read.
int init_constants_early(ubifs_info* c)
{
    if (c->vi.corrupted) {
        ubifs_warn(c, "UBI volume is corrupted - read-only mode");
        c->ro_media = 1;
    }
    if (c->di.ro_mode) {
        ubifs_msg(c, "read-only UBI device");
        c->ro_media = 1;
    }
    if (c->vi.vol_type == UBI_STATIC_VOLUME) {
        ubifs_msg(c, "static UBI volume - read-only mode");
        c->ro_media = 1;
    }
    // c->vi and c->di were filled by init_ubifs_info from the opened volume. The sizes are copied
    // first and judged below, before anything is computed from them that the mount relies on.
    c->leb_cnt = c->vi.size;
    c->leb_size = c->vi.usable_leb_size;
    c->leb_start = c->di.leb_start;
    c->half_leb_size = c->leb_size / 2;
    c->min_io_size = c->di.min_io_size;
    // For a power of two, fls minus one is the logarithm: 2048 gives 12 - 1 = 11. Zero is kept
    // away from the calculation, and other values are refused further down.
    c->min_io_shift = c->min_io_size > 0 ? fls(c->min_io_size) - 1 : 0;
    c->max_write_size = c->di.max_write_size;
    c->max_write_shift = c->max_write_size > 0 ? fls(c->max_write_size) - 1 : 0;

    if (c->leb_size < UBIFS_MIN_LEB_SZ) {
        // A silent mount sets probing, which keeps a volume that is simply not UBIFS from filling
        // the log. The error is returned either way.
        if (!c->probing)
            ubifs_err(c, "too small LEBs (%d bytes), min. is %d bytes", c->leb_size, UBIFS_MIN_LEB_SZ);
        return -EINVAL;
    }
    if (c->leb_cnt < UBIFS_MIN_LEB_CNT) {
        if (!c->probing)
            ubifs_err(c, "too few LEBs (%d), min. is %d", c->leb_cnt, UBIFS_MIN_LEB_CNT);
        return -EINVAL;
    }
    if (!is_power_of_2(unsigned(c->min_io_size)) || c->min_io_size <= 0) {
        if (!c->probing)
            ubifs_err(c, "bad min. I/O size %d", c->min_io_size);
        return -EINVAL;
    }
    // The write size has to be a power of two and a multiple of the minimum unit: 2048 with 512
    // passes, 512 with 2048 does not.
    if (c->max_write_size < c->min_io_size || c->max_write_size <= 0 || c->max_write_size % c->min_io_size ||
        !is_power_of_2(unsigned(c->max_write_size))) {
        if (!c->probing)
            ubifs_err(c, "bad write buffer size %d for %d min. I/O unit", c->max_write_size, c->min_io_size);
        return -EINVAL;
    }
    // Nodes are 8-byte aligned: smaller I/O units are treated as 8 bytes.
    if (c->min_io_size < UBIFS_MIN_IO_SZ) {
        c->min_io_size = UBIFS_MIN_IO_SZ;
        c->min_io_shift = 3;
        // The write size must not fall below the raised minimum: with both at 1, both end up at 8
        // with a shift of 3.
        if (c->max_write_size < c->min_io_size) {
            c->max_write_size = c->min_io_size;
            c->max_write_shift = c->min_io_shift;
        }
    }
    ubifs_init_node_sizes(c);
    // The remainder after filling a LEB with data nodes of the largest size, room that such nodes
    // cannot use. init_constants_master subtracts it from each LEB when estimating capacity.
    c->leb_overhead = c->leb_size % UBIFS_MAX_DATA_NODE_SZ;
    // The bulk-read buffer is limited to one LEB; bu_init may shorten it further.
    c->max_bu_buf_len = UBIFS_MAX_BULK_READ_BUF < c->leb_size ? UBIFS_MAX_BULK_READ_BUF : c->leb_size;
    c->min_log_bytes = c->leb_size;
    return 0;
}

// Sizes that follow from the superblock.
int init_constants_sb(ubifs_info* c)
{
    c->main_bytes = (long long)c->main_lebs * c->leb_size;
    c->znode_alloc_size = ubifs_znode_size(c->fanout);
    // An index node is a header followed by branches, and each branch carries a key. One branch
    // gives the smallest node, fanout branches the largest.
    int branch = UBIFS_BRANCH_SZ + c->key_len;
    c->ranges_min[UBIFS_IDX_NODE] = UBIFS_IDX_NODE_SZ + branch;
    c->min_idx_node_sz = ubifs_align(c->ranges_min[UBIFS_IDX_NODE], 8);
    c->ranges_max[UBIFS_IDX_NODE] = UBIFS_IDX_NODE_SZ + branch * c->fanout;
    c->max_idx_node_sz = ubifs_align(c->ranges_max[UBIFS_IDX_NODE], 8);

    // A commit start node and one reference node for each journal head, rounded up to the I/O
    // unit, must fit into a single LEB.
    int tmp = ubifs_align(UBIFS_CS_NODE_SZ + UBIFS_REF_NODE_SZ * c->jhead_cnt, c->min_io_size);
    if (tmp > c->leb_size) {
        ubifs_err(c, "too small LEB size %d, at least %d needed", c->leb_size, tmp);
        return -EINVAL;
    }
    // Rounded up, so that a part of a LEB counts as a whole bud: with LEBs of 131072 bytes,
    // 8388608 bytes give 64 buds and one byte more gives 65.
    c->max_bud_cnt = int((c->max_bud_bytes + c->leb_size - 1) / c->leb_size);
    // The log needs room for one aligned reference node per bud, rounded up to whole LEBs, plus
    // one more LEB. With 65 buds and 2048 bytes each that is 133120 bytes, so 2 LEBs of 131072
    // plus 1 makes 3.
    long long log_min = ((long long)c->ref_node_alsz * c->max_bud_cnt + c->leb_size - 1) / c->leb_size + 1;
    if (log_min > c->log_lebs) {
        ubifs_err(c, "too small log %d LEBs, required min. %d LEBs", c->log_lebs, int(log_min));
        return -EINVAL;
    }
    c->bi.page_budget = UBIFS_MAX_DATA_NODE_SZ;
    c->bi.inode_budget = UBIFS_INO_NODE_SZ;
    c->bi.dent_budget = UBIFS_MAX_DENT_NODE_SZ;
    // The background threshold is 13/16 of the bud limit: 8388608 gives 6815744.
    c->bg_bud_bytes = (c->max_bud_bytes * 13) >> 4;
    // A floor for both limits, one byte more than a LEB per journal head plus one. With 3 heads
    // and LEBs of 131072 bytes it is 524289; the hard limit is then kept at least one further LEB
    // above it.
    long long t = (long long)(c->jhead_cnt + 1) * c->leb_size + 1;
    if (c->bg_bud_bytes < t)
        c->bg_bud_bytes = t;
    if (c->max_bud_bytes < t + c->leb_size)
        c->max_bud_bytes = t + c->leb_size;
    int err = ubifs_calc_lpt_geom(c);
    if (err)
        return err;
    // Index space is counted per LEB without room for one index node of the largest size, since a
    // tail smaller than the next node stays unused.
    c->idx_leb_size = c->leb_size - c->max_idx_node_sz;
    return 0;
}

// Needs the figures that ubifs_read_master loads, so it runs after it. The results are what
// ubifs_statfs reports: the root reserve and the total block count.
void init_constants_master(ubifs_info* c)
{
    c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    c->report_rp_size = ubifs_reported_space(c, c->rp_size);
    // The journal heads and four more LEBs are left out of the total: 100 main LEBs with 3 heads
    // count as 93, each without its overhead. The product is made in 64 bits because it can exceed
    // an int.
    long long tmp64 = (long long)(c->main_lebs - c->jhead_cnt - 4) * (c->leb_size - c->leb_overhead);
    c->block_cnt = int(ubifs_reported_space(c, tmp64) >> UBIFS_BLOCK_SHIFT);
}

// Either every journal head gets its write-buffer or nothing is left behind: on failure jheads is
// null again, which free_wbufs takes as nothing to do.
int alloc_wbufs(ubifs_info* c)
{
    c->jheads = static_cast<journal_head*>(kcalloc(size_t(c->jhead_cnt), sizeof(journal_head), GFP_KERNEL));
    if (!c->jheads)
        return -ENOMEM;
    for (int i = 0; i < c->jhead_cnt; i++) {
        INIT_LIST_HEAD(&c->jheads[i].buds_list);
        int err = ubifs_wbuf_init(c, &c->jheads[i].wbuf);
        if (err) {
            // Frees the heads set up before the failing one: a failure at index 2 frees 1 and then
            // 0.
            while (i--)
                ubifs_wbuf_free(&c->jheads[i].wbuf);
            kfree(c->jheads);
            c->jheads = nullptr;
            return err;
        }
        c->jheads[i].wbuf.sync_callback = bud_wbuf_callback;
        c->jheads[i].wbuf.jhead = i;
        c->jheads[i].grouped = 1;
    }
    // The collector's head writes whole LEBs and is synced by the collector.
    c->jheads[GCHD].wbuf.no_timer = 1;
    c->jheads[GCHD].grouped = 0;
    return 0;
}

// The null test lets this run when the heads were not allocated, and clearing the pointer lets it
// run twice.
void free_wbufs(ubifs_info* c)
{
    if (!c->jheads)
        return;
    for (int i = 0; i < c->jhead_cnt; i++)
        ubifs_wbuf_free(&c->jheads[i].wbuf);
    kfree(c->jheads);
    c->jheads = nullptr;
}

// Children go before their parent, because freeing a node destroys the links to them. The tree is
// not rebalanced, so the root is unusable afterwards and destroy_journal resets it.
void free_buds_postorder(rb_node* n)
{
    if (!n)
        return;
    free_buds_postorder(n->left);
    free_buds_postorder(n->right);
    kfree(rb_entry(n, ubifs_bud, rb));
}

// Frees what journal replay and later journal use keep in memory. A mount that fails during replay
// comes here too, so the lists and trees may be partly built. Buds on old_buds are freed from the
// list, the rest through the tree.
void destroy_journal(ubifs_info* c)
{
    ubifs_destroy_unclean_lebs(c);
    while (!list_empty(&c->old_buds)) {
        ubifs_bud* bud = list_first_entry(&c->old_buds, ubifs_bud, list);
        list_del(&bud->list);
        kfree(bud);
    }
    ubifs_destroy_idx_gc(c);
    ubifs_destroy_size_tree(c);
    ubifs_tnc_close(c);
    free_buds_postorder(c->buds.rb_node);
    c->buds = rb_root{nullptr};
}

// Marks the garbage collector's reserved LEB as taken, with the whole LEB free and nothing dirty,
// so that it is not handed out for other use. A gc_lnum of -1 means that there is none, and the
// mount cannot go on.
int take_gc_lnum(ubifs_info* c)
{
    if (c->gc_lnum == -1) {
        ubifs_err(c, "no LEB for GC");
        return -EINVAL;
    }
    return ubifs_change_one_lp(c, c->gc_lnum, c->leb_size, 0, LPROPS_TAKEN, 0, 0);
}


int check_free_space(ubifs_info* c)
{
    ubifs_assert(c, c->dark_wm > 0);
    // Dirty space counts as well as free space, since garbage collection can turn it into free
    // space.
    if (c->lst.total_free + c->lst.total_dirty < c->dark_wm) {
        ubifs_err(c, "insufficient free space to mount in R/W mode");
        ubifs_dump_budg(c, &c->bi);
        ubifs_dump_lprops(c);
        return -ENOSPC;
    }
    return 0;
}

// The bulk-read buffer; bulk read is switched off when it cannot be had.
void bu_init(ubifs_info* c)
{
    ubifs_assert(c, c->bulk_read == 1);
    // ubifs_remount_fs calls this again on each remount with bulk read on, so a buffer already
    // there is kept.
    if (c->bu.buf)
        return;
again:
    // Failure is expected for a large buffer and handled here, hence no allocator warning.
    c->bu.buf = kmalloc(size_t(c->max_bu_buf_len), GFP_KERNEL | __GFP_NOWARN);
    if (!c->bu.buf) {
        // One retry at most: once the length is cut to the fallback this test is false and bulk
        // read is turned off.
        if (c->max_bu_buf_len > BULK_READ_FALLBACK) {
            c->max_bu_buf_len = BULK_READ_FALLBACK;
            goto again;
        }
        ubifs_warn(c, "cannot allocate %d bytes of memory for bulk-read, disabling it", c->max_bu_buf_len);
        // Recorded like an explicit no_bulk_read, so the option display shows the setting in
        // force.
        c->mount_opts.bulk_read = 1;
        c->bulk_read = 0;
    }
}

// The next log LEB after the head is the tail: the log is consolidated.
int make_log_space(ubifs_info* c)
{
    // The log is used as a ring, so the LEB after the last one is the first. When the head's
    // successor is the tail there is no free log LEB to move on to.
    int lnum = c->lhead_lnum + 1;
    if (lnum >= UBIFS_LOG_LNUM + c->log_lebs)
        lnum = UBIFS_LOG_LNUM;
    if (lnum == c->ltail_lnum)
        return ubifs_consolidate_log(c);
    return 0;
}

// Creates the background thread and starts it. On failure bgt is null instead of an error pointer,
// because stop_bgt takes a non-null value for a running thread.
int start_bgt(ubifs_info* c)
{
    c->bgt = kthread_create(ubifs_bg_thread, c, "%s", c->bgt_name);
    if (IS_ERR(c->bgt)) {
        int err = int(PTR_ERR(c->bgt));
        c->bgt = nullptr;
        ubifs_err(c, "cannot spawn \"%s\", error %d", c->bgt_name, err);
        return err;
    }
    // kthread_create leaves the thread sleeping; it first runs after this call.
    wake_up_process(c->bgt);
    return 0;
}

// May be called when no thread exists, as on a read-only mount. kthread_stop waits for the thread
// to finish, so the data it uses can be freed afterwards.
void stop_bgt(ubifs_info* c)
{
    if (c->bgt) {
        kthread_stop(c->bgt);
        c->bgt = nullptr;
    }
}

// Flushes every head's write-buffer; a failure turns the mount read-only.
void sync_all_wbufs_ro(ubifs_info* c)
{
    // A failure on one head does not end the loop; the remaining write-buffers are still tried.
    for (int i = 0; i < c->jhead_cnt; i++) {
        ubifs_wbuf* wbuf = &c->jheads[i].wbuf;
        mutex_lock(&wbuf->io_mutex);
        int err = ubifs_wbuf_sync_nolock(wbuf);
        mutex_unlock(&wbuf->io_mutex);
        if (err)
            ubifs_ro_mode(c, err);
    }
}

// The master node of a clean unmount or a switch to read-only.
int write_clean_master(ubifs_info* c)
{
    // The write-buffers must have been flushed before this: without the dirty flag the next mount
    // skips recovery and relies on what is on flash. The collector's LEB is stored so that the
    // next mount can take it up again.
    ubifs_mst_node* m = c->mst_node;
    m->flags = cpu_to_le32((le32_to_cpu(m->flags) & ~UBIFS_MST_DIRTY) | MST_NO_ORPHANS);
    m->gc_lnum = cpu_to_le32(u32(c->gc_lnum));
    return ubifs_write_master(c);
}

// Each pointer is cleared after its free, so buffers that were not allocated, or are freed again
// later, do no harm. vfree and kfree are matched to how each buffer was obtained.
void free_mount_buffers(ubifs_info* c)
{
    kfree(c->write_reserve_buf);
    c->write_reserve_buf = nullptr;
    kfree(c->bu.buf);
    c->bu.buf = nullptr;
    vfree(c->ileb_buf);
    c->ileb_buf = nullptr;
    vfree(c->sbuf);
    c->sbuf = nullptr;
    kfree(c->cow_path_buf);
    c->cow_path_buf = nullptr;
    c->cow_path_len = 0;
    kfree(c->sup_node);
    c->sup_node = nullptr;
}

void init_ubifs_info(ubifs_info* c, ubi_volume_desc* ubi)
{
    spin_lock_init(&c->cnt_lock);
    spin_lock_init(&c->buds_lock);
    mutex_init(&c->log_mutex);
    mutex_init(&c->umount_mutex);
    mutex_init(&c->tnc_mutex);
    mutex_init(&c->write_reserve_mutex);
    ubifs_lprops_init_info(c);
    ubifs_commit_init_info(c);
    c->buds = rb_root{nullptr};
    c->old_idx = rb_root{nullptr};
    INIT_LIST_HEAD(&c->infos_list);
    INIT_LIST_HEAD(&c->old_buds);
    INIT_LIST_HEAD(&c->replay_list);
    INIT_LIST_HEAD(&c->replay_buds);
    INIT_LIST_HEAD(&c->unclean_lebs);
    c->size_fix_tree = rb_root{nullptr};
    mutex_init(&c->bu_mutex);
    c->highest_inum = UBIFS_FIRST_INO;
    // An empty log to start with: head and tail both stand on its first LEB.
    c->lhead_lnum = c->ltail_lnum = UBIFS_LOG_LNUM;
    ubi_get_volume_info(ubi, &c->vi);
    // Uses the device number that the call above has just filled in, so the two cannot be swapped.
    ubi_get_device_info(c->vi.ubi_num, &c->di);
}

// The stages of a mount, in the order it reaches them.
enum class mount_stage {
    none,
    debugging,
    buffers,
    cbuf,
    wbufs,
    master,
    lpt,
    journal,
    orphans,
    listed,
};

// The guard of a mount: what the mount has set up so far is undone, the
// last stage first, unless the mount commits. A stage is recorded once its
// set-up has begun; its undo copes with a stage only partly done.
class mount_unwind {
public:
    explicit mount_unwind(ubifs_info* c) : c_(c) {}
    ~mount_unwind()
    {
        if (!committed_)
            undo();
    }
    mount_unwind(const mount_unwind&) = delete;
    mount_unwind& operator=(const mount_unwind&) = delete;

    // Stages must be recorded in the order of the enumeration, since the undo assumes that
    // everything before the recorded stage was set up as well.
    void reached(mount_stage stage) { stage_ = stage; }
    void commit() { committed_ = true; }

private:
    void undo()
    {
        // Control enters at the last recorded stage and falls through the earlier ones. With lpt
        // recorded, for example, the LPT, master, write-buffer and buffer steps run, while the
        // journal and orphan steps are passed over.
        switch (stage_) {
        case mount_stage::listed:
            dbg_debugfs_exit_fs(c_);
            {
                spin_guard guard(&mounted_ubifs_list_lock);
                list_del_init(&c_->infos_list);
            }
            [[fallthrough]];
        case mount_stage::orphans:
            free_orphans(c_);
            [[fallthrough]];
        case mount_stage::journal:
            destroy_journal(c_);
            [[fallthrough]];
        case mount_stage::lpt:
            ubifs_lpt_free(c_, 0);
            [[fallthrough]];
        case mount_stage::master:
            kfree(c_->mst_node);
            c_->mst_node = nullptr;
            kfree(c_->rcvrd_mst_node);
            c_->rcvrd_mst_node = nullptr;
            // The thread is stopped before the next step frees the write-buffers. On a read-only
            // mount there is no thread and nothing happens.
            stop_bgt(c_);
            [[fallthrough]];
        case mount_stage::wbufs:
            free_wbufs(c_);
            [[fallthrough]];
        case mount_stage::cbuf:
            kfree(c_->cbuf);
            c_->cbuf = nullptr;
            [[fallthrough]];
        case mount_stage::buffers:
            // This stage is recorded before the first buffer is allocated, so some or all of the
            // pointers may still be null.
            free_mount_buffers(c_);
            ubifs_sysfs_unregister(c_);
            [[fallthrough]];
        case mount_stage::debugging:
            ubifs_debugging_exit(c_);
            [[fallthrough]];
        case mount_stage::none:
            break;
        }
    }

    ubifs_info* c_;
    mount_stage stage_ = mount_stage::none;
    bool committed_ = false;
};

// Steps of a mount after the superblock is found new; on failure everything
// done is undone here except what the superblock release frees.
int mount_ubifs(ubifs_info* c)
{
    // Declared first so that each return below runs the undo for what has been reached; a new step
    // needs no clean-up of its own if a stage covers it.
    mount_unwind unwind(c);
    c->ro_mount = (c->vfs_sb->s_flags & SB_RDONLY) ? 1 : 0;
    int err = init_constants_early(c);
    if (err)
        return err;
    err = ubifs_debugging_init(c);
    if (err)
        return err;
    unwind.reached(mount_stage::debugging);
    err = ubifs_sysfs_register(c);
    if (err)
        return err;
    unwind.reached(mount_stage::buffers);

    // The volume counts as empty until one mapped LEB is found, which ends the search. A negative
    // answer is an error and fails the mount.
    c->empty = 1;
    for (int lnum = 0; lnum < c->leb_cnt; lnum++) {
        err = ubifs_is_mapped(c, lnum);
        if (err < 0)
            return err;
        if (err == 1) {
            c->empty = 0;
            break;
        }
        cond_resched();
    }
    // An empty volume would have to be formatted, which needs both a writable volume and a
    // read-write mount.
    if (c->empty && (c->ro_mount || c->ro_media)) {
        ubifs_err(c, "can't format empty UBI volume: read-only %s", c->ro_media ? "UBI volume" : "mount");
        return -EROFS;
    }
    if (c->ro_media && !c->ro_mount) {
        ubifs_err(c, "cannot mount read-write - read-only media");
        return -EROFS;
    }
    // The allocations below return this preset value when they fail, so err must not be changed
    // between them.
    err = -ENOMEM;
    c->cow_path_buf = static_cast<int*>(kmalloc_array(BOTTOM_UP_HEIGHT, sizeof(int), GFP_KERNEL));
    if (!c->cow_path_buf)
        return err;
    c->cow_path_len = BOTTOM_UP_HEIGHT;
    c->sbuf = vmalloc(size_t(c->leb_size));
    if (!c->sbuf)
        return err;
    // Buffers that only writing needs are left out of a read-only mount; remount_rw allocates them
    // when the mount turns writable.
    if (!c->ro_mount) {
        c->ileb_buf = vmalloc(size_t(c->leb_size));
        if (!c->ileb_buf)
            return err;
    }
    if (c->bulk_read == 1)
        bu_init(c);
    if (!c->ro_mount) {
        c->write_reserve_buf = kmalloc(size_t(WRITE_RESERVE_BUF_SZ), GFP_KERNEL);
        if (!c->write_reserve_buf)
            return err;
    }

    c->mounting = 1;
    if (c->auth_key_name) {
        ubifs_err(c, "auth_key_name, but UBIFS is built without authentication support");
        return -EINVAL;
    }
    err = ubifs_read_superblock(c);
    if (err)
        return err;
    // The superblock was read, so this is a UBIFS volume, and errors from here on are reported
    // even for a silent mount.
    c->probing = 0;
    if (!ubifs_compr_present(c, c->default_compr)) {
        ubifs_err(c, "'compressor \"%s\" is not compiled in", ubifs_compr_name(c, c->default_compr));
        return -ENOTSUPP;
    }
    err = init_constants_sb(c);
    if (err)
        return err;

    {
        // Twice the largest index node rounded to the I/O unit: a node of 1500 bytes with units of
        // 2048 gives a buffer of 4096.
        int sz = ubifs_align(c->max_idx_node_sz, c->min_io_size) * 2;
        c->cbuf = kmalloc(size_t(sz), GFP_NOFS);
        if (!c->cbuf)
            return -ENOMEM;
    }
    unwind.reached(mount_stage::cbuf);
    err = alloc_wbufs(c);
    if (err)
        return err;
    unwind.reached(mount_stage::wbufs);
    snprintf(c->bgt_name, sizeof(c->bgt_name), "ubifs_bgt%d_%d", c->vi.ubi_num, c->vi.vol_id);
    if (!c->ro_mount) {
        err = start_bgt(c);
        if (err)
            return err;
    }
    // Recorded before the master node is read, so that a failing read still stops the thread and
    // frees whatever master nodes were set up.
    unwind.reached(mount_stage::master);

    err = ubifs_read_master(c);
    if (err)
        return err;
    init_constants_master(c);
    // A dirty flag found here means that the last writable use did not end with
    // write_clean_master, so the journal heads, sizes and orphans may need repair.
    if (le32_to_cpu(c->mst_node->flags) & UBIFS_MST_DIRTY) {
        ubifs_msg(c, "recovery needed");
        c->need_recovery = 1;
    }
    if (c->need_recovery && !c->ro_mount) {
        err = ubifs_recover_inl_heads(c, c->sbuf);
        if (err)
            return err;
    }
    // The reading side is set up for every mount, the writing side just for a read-write one;
    // remount_rw adds the writing side later.
    err = ubifs_lpt_init(c, 1, !c->ro_mount);
    if (err)
        return err;
    unwind.reached(mount_stage::lpt);
    err = dbg_check_idx_size(c, c->bi.old_idx_sz);
    if (err)
        return err;
    // The free-space fix-up comes before the mount writes its own master and superblock nodes.
    if (!c->ro_mount && c->space_fixup) {
        err = ubifs_fixup_free_space(c);
        if (err)
            return err;
    }
    if (!c->ro_mount && !c->need_recovery) {
        // Marks the volume in use for writing until a clean unmount.
        c->mst_node->flags = cpu_to_le32(le32_to_cpu(c->mst_node->flags) | UBIFS_MST_DIRTY);
        err = ubifs_write_master(c);
        if (err)
            return err;
    }
    if (!c->ro_mount && c->superblock_need_write) {
        err = ubifs_write_sb_node(c, c->sup_node);
        if (err)
            return err;
        c->superblock_need_write = 0;
    }

    // Recorded before the replay starts, because a replay that fails halfway leaves buds and index
    // nodes in memory.
    unwind.reached(mount_stage::journal);
    err = ubifs_replay_journal(c);
    if (err)
        return err;
    // Computed a second time because the replay can change the size of the index.
    c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);

    unwind.reached(mount_stage::orphans);
    err = ubifs_mount_orphans(c, c->need_recovery, c->ro_mount);
    if (err)
        return err;

    // A writable mount needs free space and a free log LEB before it can commit. After that the
    // collector's LEB is settled either by the recovery commit or by taking the one the master
    // node names.
    if (!c->ro_mount) {
        err = check_free_space(c);
        if (err)
            return err;
        err = make_log_space(c);
        if (err)
            return err;
        if (c->need_recovery) {
            err = ubifs_recover_size(c, true);
            if (err)
                return err;
            err = ubifs_rcvry_gc_commit(c);
            if (err)
                return err;
        } else {
            err = take_gc_lnum(c);
            if (err)
                return err;
            // The collector's LEB may hold what a failed collection wrote.
            err = ubifs_leb_unmap(c, c->gc_lnum);
            if (err)
                return err;
        }
        err = dbg_check_lprops(c);
        if (err)
            return err;
    } else if (c->need_recovery) {
        // Sizes are fixed in memory only.
        err = ubifs_recover_size(c, false);
        if (err)
            return err;
    } else {
        err = take_gc_lnum(c);
        if (err)
            return err;
    }

    {
        spin_guard guard(&mounted_ubifs_list_lock);
        list_add_tail(&c->infos_list, &mounted_ubifs_list);
    }

    dbg_debugfs_init_fs(c);
    // From here the undo also removes the debug entries and the place in the list of mounted file
    // systems. The check below can still fail and needs both undone.
    unwind.reached(mount_stage::listed);
    err = dbg_check_filesystem(c);
    if (err)
        return err;

    if (c->need_recovery) {
        if (!c->ro_mount) {
            c->need_recovery = 0;
            ubifs_msg(c, "recovery completed");
            ubifs_assert(c, c->lst.taken_empty_lebs > 0);
        } else {
            // need_recovery stays set on a read-only mount; remount_rw finishes the repair if the
            // mount is made writable.
            ubifs_msg(c, "recovery deferred");
        }
    } else {
        ubifs_assert(c, c->lst.taken_empty_lebs > 0);
    }

    c->mounting = 0;
    ubifs_msg(c, "UBIFS: mounted UBI device %d, volume %d, name \"%s\"%s", c->vi.ubi_num, c->vi.vol_id, c->vi.name,
              c->ro_mount ? ", R/O mode" : "");
    ubifs_msg(c, "LEB size: %d bytes (%d KiB), min./max. I/O unit sizes: %d bytes/%d bytes", c->leb_size,
              c->leb_size >> 10, c->min_io_size, c->max_write_size);
    {
        long long x = (long long)c->main_lebs * c->leb_size;
        long long y = (long long)c->log_lebs * c->leb_size + c->max_bud_bytes;
        ubifs_msg(c,
                  "FS size: %lld bytes (%lld MiB, %d LEBs), max %d LEBs, journal size %lld bytes (%lld MiB, %d "
                  "LEBs)",
                  x, x >> 20, c->main_lebs, c->max_leb_cnt, y, y >> 20, c->log_lebs + c->max_bud_cnt);
    }
    ubifs_msg(c, "reserved for root: %llu bytes (%llu KiB)", (unsigned long long)c->report_rp_size,
              (unsigned long long)c->report_rp_size >> 10);
    ubifs_msg(c, "media format: w%d/r%d (latest is w%d/r%d), UUID %pUB%s", c->fmt_version, c->ro_compat_version,
              UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION, c->uuid,
              c->big_lpt ? ", big LPT model" : ", small LPT model");
    // The guard is disarmed as the last step. From now on ubifs_umount is what takes the mount
    // down.
    unwind.commit();
    return 0;
}

// Fills a new superblock. On failure the volume and option strings are released here, but c itself
// is left to kill_ubifs_super, which runs when the caller drops the superblock.
int ubifs_fill_super(superblock* sb, void* data, int silent)
{
    auto c = static_cast<ubifs_info*>(sb->s_fs_info);
    c->vfs_sb = sb;
    // This descriptor lives as long as the mount and allows writing. The one ubifs_mount holds is
    // read-only and is closed as soon as the mount call ends.
    c->ubi = ubi_open_volume(c->vi.ubi_num, c->vi.vol_id, UBI_OPEN_RW);
    if (IS_ERR(c->ubi)) {
        int err = int(PTR_ERR(c->ubi));
        c->ubi = nullptr;
        return err;
    }
    int err = ubifs_parse_options(c, static_cast<char*>(data), 0);
    if (err)
        goto out_close;
    // A backing device of its own, so that dirty pages are written back;
    // the page cache never reads ahead here.
    err = super_setup_bdi_name(sb, "ubifs_%d_%d", c->vi.ubi_num, c->vi.vol_id);
    if (err)
        goto out_close;
    sb->s_bdi->ra_pages = 0;
    sb->s_bdi->io_pages = 0;

    sb->s_blocksize = UBIFS_BLOCK_SIZE;
    sb->s_blocksize_bits = UBIFS_BLOCK_SHIFT;
    sb->s_magic = UBIFS_SUPER_MAGIC;
    // The largest file follows from the bits a key has for the block number, times the block size.
    // ubifs_iget refuses inodes beyond this limit.
    c->max_inode_sz = 1ll << (UBIFS_S_KEY_BLOCK_BITS + UBIFS_BLOCK_SHIFT);
    sb->s_maxbytes = c->max_inode_sz;
    sb->s_op = ubifs_sops();
    sb->s_xattr = ubifs_xattr_handlers;

    {
        mutex_guard g(&c->umount_mutex);
        c->probing = silent ? 1 : 0;
        err = mount_ubifs(c);
        if (err)
            goto out_close;
        inode* root = ubifs_iget(sb, UBIFS_ROOT_INO);
        if (IS_ERR(root)) {
            err = int(PTR_ERR(root));
            // mount_ubifs has committed, so its guard no longer undoes anything and the mount must
            // be taken down explicitly. The jump leaves the block, which releases umount_mutex.
            ubifs_umount(c);
            goto out_close;
        }
        sb->s_root = d_make_root(root);
        if (!sb->s_root) {
            err = -ENOMEM;
            ubifs_umount(c);
            goto out_close;
        }
        memcpy(sb->s_uuid, c->uuid, sizeof(c->uuid));
    }
    sb->s_flags |= SB_NOATIME;
    return 0;

out_close:
    // Reached with the names still set, or already freed and cleared by ubifs_umount; kfree
    // accepts null in the second case.
    kfree(c->auth_key_name);
    c->auth_key_name = nullptr;
    kfree(c->auth_hash_name);
    c->auth_hash_name = nullptr;
    ubi_close_volume(c->ubi);
    c->ubi = nullptr;
    return err;
}

// Lets sget find an existing mount: two ubifs_info with the same character device number describe
// the same volume, whatever name was used to open it.
int sb_test(superblock* sb, void* data)
{
    auto c = static_cast<ubifs_info*>(data);
    auto c1 = static_cast<ubifs_info*>(sb->s_fs_info);
    return c->vi.cdev == c1->vi.cdev;
}

int sb_set(superblock* sb, void* data)
{
    // The new superblock takes over the ubifs_info passed to sget; kill_ubifs_super will free it.
    sb->s_fs_info = data;
    return set_anon_super(sb, nullptr);
}

// ---- the space report, options shown, unmount ----------------------------------------

int ubifs_statfs(dentry* d, kstatfs* buf)
{
    ubifs_info* c = static_cast<ubifs_info*>(d->d_sb->s_fs_info);
    long long free = ubifs_get_free_space(c);
    buf->f_type = UBIFS_SUPER_MAGIC;
    buf->f_bsize = UBIFS_BLOCK_SIZE;
    buf->f_blocks = u64(c->block_cnt);
    buf->f_bfree = u64(free >> UBIFS_BLOCK_SHIFT);
    // The space reserved for root counts as free but not as available. With 1000 bytes free and
    // 1200 reserved the result is 0, where a plain subtraction would turn into a huge unsigned
    // number.
    if (free > c->report_rp_size)
        buf->f_bavail = u64((free - c->report_rp_size) >> UBIFS_BLOCK_SHIFT);
    else
        buf->f_bavail = 0;
    // Zero inode counts, since no figure for them is kept here.
    buf->f_files = 0;
    buf->f_ffree = 0;
    buf->f_namelen = UBIFS_MAX_NLEN;
    // The file-system id from the UUID: its two halves folded, each word
    // read little-endian whatever the processor.
    const u8* u = c->uuid;
    auto le32w = [](const u8* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); };
    buf->f_fsid.val[0] = s32(le32w(u) ^ le32w(u + 8));
    buf->f_fsid.val[1] = s32(le32w(u + 4) ^ le32w(u + 12));
    ubifs_assert(c, buf->f_bfree <= u64(c->block_cnt));
    return 0;
}

int ubifs_show_options(seq_file* s, dentry* root)
{
    ubifs_info* c = static_cast<ubifs_info*>(root->d_sb->s_fs_info);
    // The values 1 and 2 are those parse_one stores; 0 means that the option was not given, and
    // nothing is printed.
    if (c->mount_opts.unmount_mode == 2)
        seq_puts(s, ",fast_unmount");
    else if (c->mount_opts.unmount_mode == 1)
        seq_puts(s, ",norm_unmount");
    if (c->mount_opts.bulk_read == 2)
        seq_puts(s, ",bulk_read");
    else if (c->mount_opts.bulk_read == 1)
        seq_puts(s, ",no_bulk_read");
    if (c->mount_opts.chk_data_crc == 2)
        seq_puts(s, ",chk_data_crc");
    else if (c->mount_opts.chk_data_crc == 1)
        seq_puts(s, ",no_chk_data_crc");
    if (c->mount_opts.override_compr)
        seq_printf(s, ",compr=%s", ubifs_compr_name(c, c->mount_opts.compr_type));
    seq_printf(s, ",assert=%s", ubifs_assert_action_name(c));
    seq_printf(s, ",ubi=%d,vol=%d", c->vi.ubi_num, c->vi.vol_id);
    return 0;
}

int ubifs_sync_fs(superblock* sb, int wait)
{
    ubifs_info* c = static_cast<ubifs_info*>(sb->s_fs_info);
    // The VFS calls again with waiting.
    if (!wait)
        return 0;
    // A running commit is only waited for: the buffers go first.
    for (int i = 0; i < c->jhead_cnt; i++) {
        ubifs_wbuf* wbuf = &c->jheads[i].wbuf;
        mutex_lock(&wbuf->io_mutex);
        int err = ubifs_wbuf_sync_nolock(wbuf);
        mutex_unlock(&wbuf->io_mutex);
        if (err)
            return err;
    }
    // The commit follows the flush of the write-buffers, and the device itself is synced last,
    // when there is nothing more to write. The first error ends the sequence and is returned.
    int err = ubifs_run_commit(c);
    if (err)
        return err;
    return ubi_sync(c->vi.ubi_num);
}

void ubifs_put_super(superblock* sb)
{
    ubifs_info* c = static_cast<ubifs_info*>(sb->s_fs_info);
    ubifs_msg(c, "un-mount UBI device %d", c->vi.ubi_num);
    // By unmount every budget must have been returned. After an error operations may have stopped
    // midway, so the figures are not checked then.
    if (!c->ro_error) {
        ubifs_assert(c, c->bi.idx_growth == 0);
        ubifs_assert(c, c->bi.dd_growth == 0);
        ubifs_assert(c, c->bi.data_growth == 0);
    }
    {
        mutex_guard g(&c->umount_mutex);
        if (!c->ro_mount) {
            // The thread goes first, so that it cannot write between the flush and the final
            // master node.
            stop_bgt(c);
            if (!c->ro_error) {
                sync_all_wbufs_ro(c);
                int err = write_clean_master(c);
                if (err)
                    ubifs_err(c, "failed to write master node, error %d", err);
            } else {
                // After an error nothing more is written. The write-buffer timers are cancelled
                // instead, since ubifs_umount is about to free the buffers they refer to.
                for (int i = 0; i < c->jhead_cnt; i++) {
                    ubifs_wbuf* wbuf = &c->jheads[i].wbuf;
                    mutex_guard guard(&wbuf->io_mutex);
                    hrtimer_cancel(&wbuf->timer);
                }
            }
        }
        ubifs_umount(c);
        ubi_close_volume(c->ubi);
        c->ubi = nullptr;
    }
}

// Turns a read-only mount writable: finishes the repairs put off at mount time, marks the volume
// dirty, then allocates what writing needs. A failure at any step under the mutex leads to the
// common exit, which restores the read-only state.
int remount_rw(ubifs_info* c)
{
    int err;
    if (c->rw_incompat) {
        ubifs_err(c, "the file-system is not R/W-compatible");
        ubifs_msg(c, "on-flash format version is w%d/r%d, but software only supports up to version w%d/r%d",
                  c->fmt_version, c->ro_compat_version, UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION);
        return -EROFS;
    }
    mutex_guard lock(&c->umount_mutex);
    dbg_save_space_info(c);
    c->remounting_rw = 1;
    // Cleared before the work starts, because the steps below write to flash. The exit on failure
    // sets it again.
    c->ro_mount = 0;

    if (c->space_fixup) {
        err = ubifs_fixup_free_space(c);
        if (err)
            goto out;
    }
    err = check_free_space(c);
    if (err)
        goto out;
    if (c->need_recovery) {
        ubifs_msg(c, "completing deferred recovery");
        err = ubifs_write_rcvrd_mst_node(c);
        if (err)
            goto out;
        err = ubifs_recover_size(c, true);
        if (err)
            goto out;
        err = ubifs_clean_lebs(c, c->sbuf);
        if (err)
            goto out;
        err = ubifs_recover_inl_heads(c, c->sbuf);
        if (err)
            goto out;
    } else {
        ubifs_assert(c, c->tot_orphans == 0);
        err = ubifs_clear_orphans(c);
        if (err)
            goto out;
    }
    // Written just when the flag is not yet set, which spares a master write if the volume is
    // dirty already. It has to be on flash before normal writing begins, so that an interruption
    // leads to recovery.
    if (!(le32_to_cpu(c->mst_node->flags) & UBIFS_MST_DIRTY)) {
        c->mst_node->flags = cpu_to_le32(le32_to_cpu(c->mst_node->flags) | UBIFS_MST_DIRTY);
        err = ubifs_write_master(c);
        if (err)
            goto out;
    }
    if (c->superblock_need_write) {
        err = ubifs_write_sb_node(c, c->sup_node);
        if (err)
            goto out;
        c->superblock_need_write = 0;
    }
    // Covers the next two allocations. ubifs_lpt_init then overwrites err, which is why the
    // allocation of orph_buf has to set -ENOMEM again.
    err = -ENOMEM;
    c->ileb_buf = vmalloc(size_t(c->leb_size));
    if (!c->ileb_buf)
        goto out;
    c->write_reserve_buf = kmalloc(size_t(WRITE_RESERVE_BUF_SZ), GFP_KERNEL);
    if (!c->write_reserve_buf)
        goto out;
    err = ubifs_lpt_init(c, 0, 1);
    if (err)
        goto out;
    err = start_bgt(c);
    if (err)
        goto out;
    c->orph_buf = vmalloc(size_t(c->leb_size));
    if (!c->orph_buf) {
        err = -ENOMEM;
        goto out;
    }
    err = make_log_space(c);
    if (err)
        goto out;
    // Recovery settles the collector's LEB with its own commit; otherwise the LEB is just unmapped
    // to drop old contents.
    if (c->need_recovery)
        err = ubifs_rcvry_gc_commit(c);
    else
        err = ubifs_leb_unmap(c, c->gc_lnum);
    if (err)
        goto out;

    c->remounting_rw = 0;
    // Returns ahead of the space check below: recovery changes the space figures, so a comparison
    // with those saved at the start would not hold.
    if (c->need_recovery) {
        c->need_recovery = 0;
        ubifs_msg(c, "deferred recovery completed");
        return 0;
    }
    return dbg_check_space_info(c);

out:
    // One exit serves every failure point, since vfree, kfree and stop_bgt accept what was not set
    // up yet. The argument 1 below frees the writing side of the LPT and keeps what a read-only
    // mount reads with.
    c->ro_mount = 1;
    vfree(c->orph_buf);
    c->orph_buf = nullptr;
    stop_bgt(c);
    kfree(c->write_reserve_buf);
    c->write_reserve_buf = nullptr;
    vfree(c->ileb_buf);
    c->ileb_buf = nullptr;
    ubifs_lpt_free(c, 1);
    c->remounting_rw = 0;
    return err;
}

// Returns no error: a failed write puts the file system into its read-only error state instead,
// and the switch is completed all the same. The caller has ruled out earlier errors and a mount
// that is already read-only.
void remount_ro(ubifs_info* c)
{
    ubifs_assert(c, !c->need_recovery);
    ubifs_assert(c, !c->ro_mount);
    mutex_guard guard(&c->umount_mutex);
    // The order matters: with the thread stopped nothing competes with the flush, and the master
    // node is marked clean after the write-buffers are out. The buffers for writing are freed
    // last.
    stop_bgt(c);
    dbg_save_space_info(c);
    sync_all_wbufs_ro(c);
    int err = write_clean_master(c);
    if (err)
        ubifs_ro_mode(c, err);
    vfree(c->orph_buf);
    c->orph_buf = nullptr;
    kfree(c->write_reserve_buf);
    c->write_reserve_buf = nullptr;
    vfree(c->ileb_buf);
    c->ileb_buf = nullptr;
    ubifs_lpt_free(c, 1);
    // Set after the writes above, which need a writable mount.
    c->ro_mount = 1;
    err = dbg_check_space_info(c);
    if (err)
        ubifs_ro_mode(c, err);
}

int ubifs_remount_fs(superblock* sb, int* flags, char* data)
{
    ubifs_info* c = static_cast<ubifs_info*>(sb->s_fs_info);
    // Dirty pages and inodes are written out while the mount is still in its old mode.
    sync_filesystem(sb);
    int err = ubifs_parse_options(c, data, 1);
    if (err) {
        ubifs_err(c, "invalid or unknown remount parameter");
        return err;
    }
    // Nothing is switched when the requested mode equals the present one; the remount then changes
    // options alone.
    if (c->ro_mount && !(*flags & SB_RDONLY)) {
        if (c->ro_error) {
            ubifs_msg(c, "cannot re-mount R/W due to prior errors");
            return -EROFS;
        }
        if (c->ro_media) {
            ubifs_msg(c, "cannot re-mount R/W - UBI volume is R/O");
            return -EROFS;
        }
        err = remount_rw(c);
        if (err)
            return err;
    } else if (!c->ro_mount && (*flags & SB_RDONLY)) {
        if (c->ro_error) {
            ubifs_msg(c, "cannot re-mount R/O due to prior errors");
            return -EROFS;
        }
        remount_ro(c);
    }
    // The options just parsed may have turned bulk read on or off, and the buffer follows. Freeing
    // is done under bu_mutex so that a reader using the buffer is not caught out.
    if (c->bulk_read == 1) {
        bu_init(c);
    } else {
        mutex_guard guard(&c->bu_mutex);
        kfree(c->bu.buf);
        c->bu.buf = nullptr;
    }
    if (!c->need_recovery)
        ubifs_assert(c, c->lst.taken_empty_lebs > 0);
    return 0;
}

const superblock_operations ubifs_super_operations = {
    .alloc_inode = ubifs_alloc_inode,
    .free_inode = ubifs_free_inode,
    .dirty_inode = ubifs_dirty_inode,
    .write_inode = ubifs_write_inode,
    .drop_inode = ubifs_drop_inode,
    .evict_inode = ubifs_evict_inode,
    .put_super = ubifs_put_super,
    .sync_fs = ubifs_sync_fs,
    .statfs = ubifs_statfs,
    .remount_fs = ubifs_remount_fs,
    .show_options = ubifs_show_options,
};

const superblock_operations* ubifs_sops() { return &ubifs_super_operations; }

}  // namespace

int ubifs_parse_options(ubifs_info* c, char* options, int is_remount)
{
    // A mount without options passes null, which leaves the defaults in place.
    if (!options)
        return 0;
    char* p = options;
    while (p) {
        char* item = p;
        char* comma = strchr(p, ',');
        if (comma) {
            *comma = 0;
            p = comma + 1;
        } else {
            p = nullptr;
        }
        if (!*item)
            continue;
        int err = parse_one(c, item, is_remount);
        if (comma)
            *comma = ',';
        // The first bad option ends the parse; items after it are not looked at.
        if (err)
            return err;
    }
    return 0;
}

// Takes down a mount that mount_ubifs completed; the callers hold umount_mutex. It writes nothing,
// so a clean unmount must flush and write the master node first, as ubifs_put_super does. The
// volume stays open for the caller to close.
void ubifs_umount(ubifs_info* c)
{
    dbg_debugfs_exit_fs(c);
    {
        spin_guard guard(&mounted_ubifs_list_lock);
        list_del_init(&c->infos_list);
    }
    // The thread must be gone before the journal, write-buffers and orphans it may work on are
    // freed.
    stop_bgt(c);
    destroy_journal(c);
    free_wbufs(c);
    free_orphans(c);
    ubifs_lpt_free(c, 0);
    kfree(c->auth_key_name);
    c->auth_key_name = nullptr;
    kfree(c->auth_hash_name);
    c->auth_hash_name = nullptr;
    kfree(c->cbuf);
    c->cbuf = nullptr;
    kfree(c->rcvrd_mst_node);
    c->rcvrd_mst_node = nullptr;
    kfree(c->mst_node);
    c->mst_node = nullptr;
    free_mount_buffers(c);
    ubifs_sysfs_unregister(c);
    ubifs_debugging_exit(c);
}

// Opens the volume by name, then either joins the superblock already mounted from it or fills a
// new one. The descriptor ubi serves this call alone and is closed on every path out.
dentry* ubifs_mount(fs_type* type, int flags, const char* name, void* data)
{
    ubi_volume_desc* ubi = open_ubi(name, UBI_OPEN_RO);
    if (IS_ERR(ubi)) {
        if (!(flags & SB_SILENT))
            pr_err("UBIFS error (pid: %d): cannot open \"%s\", error %d\n", ubifs_pid(), name ? name : "",
                   int(PTR_ERR(ubi)));
        return ERR_CAST<dentry>(ubi);
    }
    auto c = static_cast<ubifs_info*>(kzalloc(sizeof(ubifs_info), GFP_KERNEL));
    if (!c) {
        ubi_close_volume(ubi);
        return ERR_PTR<dentry>(-ENOMEM);
    }
    init_ubifs_info(c, ubi);
    // Defaults set before the options are parsed, so that chk_data_crc and assert= can replace
    // them.
    c->no_chk_data_crc = 1;
    c->assert_action = ASSACT_RO;

    // On failure the superblock has not taken c over, so it is freed here.
    superblock* sb = sget(type, sb_test, sb_set, flags, c);
    if (IS_ERR(sb)) {
        kfree(c);
        ubi_close_volume(ubi);
        return ERR_CAST<dentry>(sb);
    }
    // A root means that the volume is already mounted. The fresh c was just used for the
    // comparison in sb_test and is dropped; c1 belongs to the existing mount.
    if (sb->s_root) {
        ubifs_info* c1 = static_cast<ubifs_info*>(sb->s_fs_info);
        kfree(c);
        // The double negation reduces both sides to 0 or 1, since the flag is a bit mask. One
        // volume cannot be mounted read-only and read-write at once, so a mismatch gives -EBUSY.
        if (!!(flags & SB_RDONLY) != !!c1->ro_mount) {
            deactivate_locked_super(sb);
            ubi_close_volume(ubi);
            return ERR_PTR<dentry>(-EBUSY);
        }
    } else {
        int err = ubifs_fill_super(sb, data, (flags & SB_SILENT) ? 1 : 0);
        if (err) {
            // Dropping the superblock ends in kill_ubifs_super, which frees c; a kfree here would
            // free it twice.
            deactivate_locked_super(sb);
            ubi_close_volume(ubi);
            return ERR_PTR<dentry>(err);
        }
        sb->s_flags |= SB_ACTIVE;
    }
    ubi_close_volume(ubi);
    // The caller gets a reference of its own to the root.
    return dget(sb->s_root);
}

void kill_ubifs_super(superblock* sb)
{
    // Fetched before the superblock goes away. c is freed after kill_anon_super, because that call
    // still runs the unmount and the evictions, and these use it.
    ubifs_info* c = static_cast<ubifs_info*>(sb->s_fs_info);
    kill_anon_super(sb);
    kfree(c);
}

// ---- reading inodes -------------------------------------------------------------------

void ubifs_set_inode_flags(inode* ino)
{
    // The VFS bits are cleared first and rebuilt from the UBIFS flags, so a flag that was removed
    // does not linger. Other bits of i_flags are left alone.
    unsigned flags = unsigned(ubifs_inode_of(ino)->flags);
    ino->i_flags &= ~(S_SYNC | S_APPEND | S_IMMUTABLE | S_DIRSYNC | S_ENCRYPTED);
    if (flags & UBIFS_SYNC_FL)
        ino->i_flags |= S_SYNC;
    if (flags & UBIFS_APPEND_FL)
        ino->i_flags |= S_APPEND;
    if (flags & UBIFS_IMMUTABLE_FL)
        ino->i_flags |= S_IMMUTABLE;
    if (flags & UBIFS_DIRSYNC_FL)
        ino->i_flags |= S_DIRSYNC;
    if (flags & UBIFS_CRYPT_FL)
        ino->i_flags |= S_ENCRYPTED;
}

// Returns the cached inode or reads it from flash, and an error pointer on failure. A new inode
// comes back from iget_locked locked, and other callers wait on it until unlock_new_inode or
// iget_failed.
inode* ubifs_iget(superblock* sb, unsigned long inum)
{
    ubifs_info* c = static_cast<ubifs_info*>(sb->s_fs_info);
    inode* ino = iget_locked(sb, inum);
    if (!ino)
        return ERR_PTR<inode>(-ENOMEM);
    if (!(ino->i_state & I_NEW))
        return ino;
    ubifs_inode* ui = ubifs_inode_of(ino);
    int err = 0;
    int node_len;
    ubifs_key key;
    // Room for the largest inode node, since the actual length is known after the lookup.
    auto node = static_cast<ubifs_ino_node*>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_NOFS));
    if (!node) {
        err = -ENOMEM;
        goto out;
    }
    ino_key_init(&key, ino->i_ino);
    err = ubifs_tnc_lookup(c, &key, node);
    if (err)
        goto out_ino;

    ino->i_flags |= S_NOCMTIME | S_NOATIME;
    set_nlink(ino, le32_to_cpu(node->nlink));
    ino->i_uid = make_kuid(&init_user_ns, le32_to_cpu(node->uid));
    ino->i_gid = make_kgid(&init_user_ns, le32_to_cpu(node->gid));
    ino->i_atime = timespec64{time64_t(le64_to_cpu(node->atime_sec)), long(le32_to_cpu(node->atime_nsec))};
    ino->i_mtime = timespec64{time64_t(le64_to_cpu(node->mtime_sec)), long(le32_to_cpu(node->mtime_nsec))};
    ino->i_ctime = timespec64{time64_t(le64_to_cpu(node->ctime_sec)), long(le32_to_cpu(node->ctime_nsec))};
    ino->i_mode = umode_t(le32_to_cpu(node->mode));
    ino->i_size = loff_t(le64_to_cpu(node->size));
    ui->data_len = int(le32_to_cpu(node->data_len));
    ui->flags = int(le32_to_cpu(node->flags));
    // The mask keeps the value within 0 to 3 before it is used as a compressor index.
    ui->compr_type = le16_to_cpu(node->compr_type) & 3;
    ui->creat_sqnum = le64_to_cpu(node->creat_sqnum);
    ui->xattr_cnt = le32_to_cpu(node->xattr_cnt);
    ui->xattr_size = le32_to_cpu(node->xattr_size);
    ui->xattr_names = le32_to_cpu(node->xattr_names);
    // Just read, so the size in memory, the size UBIFS tracks and the size on flash agree.
    ui->synced_i_size = ui->ui_size = ino->i_size;
    ui->xattr = (ui->flags & UBIFS_XATTR_FL) ? 1 : 0;
    node_len = int(le32_to_cpu(node->ch.len));

    // Validation; the first failing test names the error.
    err = 0;
    // Positive values number the failed test for the log and are turned into -EINVAL at the end.
    // Negative ones are real errors, and those from allocation jump past the dump.
    if (ino->i_size > c->max_inode_sz) {
        ubifs_err(c, "inode is too large (%lld)", (long long)ino->i_size);
        err = 1;
    } else if (u64(ui->xattr_cnt) + u64(ui->xattr_names) > 65536) {
        // Summed in 64 bits: the 32-bit sum wraps below the limit.
        err = 3;
    } else if (unsigned(ui->data_len) > UBIFS_MAX_INO_DATA || ui->data_len > node_len - UBIFS_INO_NODE_SZ) {
        // The inline data must lie within the node that was read.
        err = 4;
    } else if (ui->xattr && !S_ISREG(ino->i_mode)) {
        err = 5;
    }
    // A missing compressor is not an error at this point: the inode itself can be used, and the
    // warning tells why its data may not be.
    if (!err && !ubifs_compr_present(c, ui->compr_type))
        ubifs_warn(c, "inode %lu uses '%s' compression, but it was not compiled in", ino->i_ino,
                   ubifs_compr_name(c, ui->compr_type));
    if (!err)
        err = dbg_check_dir(c, ino);

    if (!err) {
        switch (ino->i_mode & S_IFMT) {
        case S_IFREG:
            ino->i_mapping->ops = &ubifs_file_address_operations;
            ino->i_op = &ubifs_file_inode_operations;
            ino->i_fop = &ubifs_file_operations;
            if (ui->xattr) {
                // One extra byte for the zero added below, so the value can also be read as a
                // string.
                ui->data = kmalloc(size_t(ui->data_len) + 1, GFP_NOFS);
                if (!ui->data) {
                    err = -ENOMEM;
                    goto out_ino;
                }
                memcpy(ui->data, node->data, size_t(ui->data_len));
                static_cast<char*>(ui->data)[ui->data_len] = 0;
            } else if (ui->data_len != 0) {
                err = 10;
            }
            break;
        case S_IFDIR:
            ino->i_op = &ubifs_dir_inode_operations;
            ino->i_fop = &ubifs_dir_operations;
            if (ui->data_len != 0)
                err = 11;
            break;
        case S_IFLNK:
            ino->i_op = &ubifs_symlink_inode_operations;
            // A symbolic link without a target is invalid, so zero length is refused here as well.
            if (ui->data_len <= 0 || ui->data_len > UBIFS_MAX_INO_DATA) {
                err = 12;
                break;
            }
            ui->data = kmalloc(size_t(ui->data_len) + 1, GFP_NOFS);
            if (!ui->data) {
                err = -ENOMEM;
                goto out_ino;
            }
            memcpy(ui->data, node->data, size_t(ui->data_len));
            static_cast<char*>(ui->data)[ui->data_len] = 0;
            // The VFS follows the link straight from this buffer, which must stay until
            // ubifs_free_inode releases it.
            ino->i_link = static_cast<char*>(ui->data);
            break;
        case S_IFBLK:
        case S_IFCHR: {
            ino->i_op = &ubifs_file_inode_operations;
            // A device number is stored in 4 or 8 bytes. The buffer is 8 zeroed bytes, so a short
            // number leaves the rest zero.
            if (ui->data_len != 4 && ui->data_len != 8) {
                err = 13;
                break;
            }
            ui->data = kzalloc(8, GFP_NOFS);
            if (!ui->data) {
                err = -ENOMEM;
                goto out_ino;
            }
            memcpy(ui->data, node->data, size_t(ui->data_len));
            const u8* d = node->data;
            // The first four bytes are read little-endian: 01 08 00 00 gives 0x801, which decodes
            // to major 8, minor 1.
            u32 word = u32(d[0]) | (u32(d[1]) << 8) | (u32(d[2]) << 16) | (u32(d[3]) << 24);
            init_special_inode(ino, ino->i_mode, new_decode_dev(word));
            break;
        }
        case S_IFSOCK:
        case S_IFIFO:
            ino->i_op = &ubifs_file_inode_operations;
            init_special_inode(ino, ino->i_mode, 0);
            if (ui->data_len != 0)
                err = 14;
            break;
        default:
            err = 15;
            break;
        }
    }
    if (err) {
        // Both dumps need the node and the filled-in inode, so they come before the clean-up.
        ubifs_err(c, "inode %lu validation failed, error %d", ino->i_ino, err);
        ubifs_dump_node(c, node, UBIFS_MAX_INO_NODE_SZ);
        ubifs_dump_inode(c, ino);
        err = -EINVAL;
        goto out_ino;
    }
    kfree(node);
    ubifs_set_inode_flags(ino);
    // Waiters may use the inode from this moment, so all fields and operations must be in place
    // before it.
    unlock_new_inode(ino);
    return ino;

// The node buffer is freed here. Data already attached to the inode is not: iget_failed drops the
// inode, and ubifs_free_inode releases it.
out_ino:
    kfree(node);
out:
    ubifs_err(c, "failed to read inode %lu, error %d", ino->i_ino, err);
    iget_failed(ino);
    return ERR_PTR<inode>(err);
}

// ---- start-up and exit ------------------------------------------------------------------

fs_type ubifs_fs_type = {
    .name = "ubifs",
    .fs_flags = 0,
    .mount = ubifs_mount,
    .kill_sb = kill_ubifs_super,
    .fs_supers = {},
};

// Sets up the shared parts in the order in which they depend on each other; a failure undoes the
// earlier ones in reverse through the labels at the end.
int ubifs_init()
{
    ubifs_inode_slab = kmem_cache_create("ubifs_inode_slab", sizeof(ubifs_inode), 0,
                                         SLAB_RECLAIM_ACCOUNT | CACHE_MEM_SPREAD, inode_slab_ctor);
    if (!ubifs_inode_slab)
        return -ENOMEM;
    int err = register_shrinker(&ubifs_shrinker_info, "ubifs-slab");
    if (err)
        goto out_slab;
    err = ubifs_compressors_init();
    if (err)
        goto out_shrinker;
    dbg_debugfs_init();
    err = ubifs_sysfs_init();
    if (err)
        goto out_dbg;
    // Last, since mounts can arrive as soon as the type is registered and need the slab,
    // compressors and sysfs directory.
    err = register_filesystem(&ubifs_fs_type);
    if (err) {
        pr_err("UBIFS error (pid %d): cannot register file system, error %d\n", ubifs_pid(), err);
        goto out_sysfs;
    }
    return 0;

// Each label undoes its own step and falls into those below. The compressors have no label of
// their own because dbg_debugfs_init, the step after them, returns no error.
out_sysfs:
    ubifs_sysfs_exit();
out_dbg:
    dbg_debugfs_exit();
    ubifs_compressors_exit();
out_shrinker:
    unregister_shrinker(&ubifs_shrinker_info);
out_slab:
    kmem_cache_destroy(ubifs_inode_slab);
    ubifs_inode_slab = nullptr;
    return err;
}
late_initcall(ubifs_init);

// Built in, this never runs; it releases what start-up made, in reverse.
void ubifs_exit()
{
    // Neither a mounted file system nor a cached clean index node should be left by now; a warning
    // shows that an unmount missed something.
    WARN_ON(!list_empty(&mounted_ubifs_list));
    WARN_ON(atomic_read(&global_clean_zn_cnt) != 0);
    dbg_debugfs_exit();
    ubifs_sysfs_exit();
    ubifs_compressors_exit();
    unregister_shrinker(&ubifs_shrinker_info);
    // Freed inodes reach the slab after a grace period.
    rcu_barrier();
    kmem_cache_destroy(ubifs_inode_slab);
    ubifs_inode_slab = nullptr;
    unregister_filesystem(&ubifs_fs_type);
}

}  // namespace orvek
