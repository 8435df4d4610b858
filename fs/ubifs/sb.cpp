// The UBIFS superblock: reading it at mount, checking it against the UBI
// volume, growing the file system to the volume, writing it back, and the
// format version given to new file systems.
#include <initializer_list>

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kstrtox.h>
#include <orvek/moduleparam.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>
#include <orvek/uuid.h>

#include "debug.h"
#include "flash.h"
#include "journal.h"
#include "lpt.h"
#include "ubifs.h"
#include "ubifs_info.h"

namespace orvek {

// Holds the format version that create_default_filesystem records in a new superblock. It is
// writable at run time through the module parameter below, whose setter admits 4 or 5 alone, and a
// value above 4 also turns on the double-hash flag there.
int ubifs_default_version = UBIFS_FORMAT_VERSION;

namespace {

// Upper bound of the timestamp granularity in nanoseconds, which is one full second.
constexpr u32 MAX_TIME_GRAN = 1000000000;

// Parses into a local first and stores through kp->arg only once the value is in range, so a
// refused write leaves the old version in force. Every parse failure, overflow included, is
// reported as -EINVAL.
int ubifs_default_version_set(const char* val, const kernel_param* kp)
{
    int version;
    int ret = kstrtoint(val, 10, &version);
    if (ret)
        return -EINVAL;
    if (version < 4 || version > 5)
        return -EINVAL;
    *static_cast<int*>(kp->arg) = version;
    return 0;
}

const kernel_param_ops ubifs_default_version_ops = {0, ubifs_default_version_set, param_get_int, nullptr};

}  // namespace

// Mode 0600 lets root read and change the value while the system runs. A change touches only file
// systems created afterwards; existing ones keep the version in their superblock.
__module_param_call("ubifs.", default_version, &ubifs_default_version_ops, &ubifs_default_version, 0600, -1, 0);

namespace {

// Checks the superblock values against the volume and each other. Sums and
// products are taken in 64 bits, so no crafted value passes by wrapping.
int validate_sb(ubifs_info* c, ubifs_sb_node* sup)
{
    // Declared without values ahead of the checks, because the jumps to `failed` may not cross an
    // initialised variable in C++.
    long long max_bytes;
    long long min_leb_cnt;
    // Code 1 goes with the checks that print their own message; the silent ones set a distinct
    // number, so the line at `failed` tells which one refused.
    int err = 1;

    // ubifs_read_superblock leaves the pointer null for a hash type it does not know, and this is
    // where such a superblock is turned away.
    if (!c->key_hash) {
        err = 2;
        goto failed;
    }
    if (int(le32_to_cpu(sup->min_io_size)) != c->min_io_size) {
        ubifs_err(c, "min. I/O unit mismatch: %d in superblock, %d real", int(le32_to_cpu(sup->min_io_size)),
                  c->min_io_size);
        goto failed;
    }
    if (int(le32_to_cpu(sup->leb_size)) != c->leb_size) {
        ubifs_err(c, "LEB size mismatch: %d in superblock, %d real", int(le32_to_cpu(sup->leb_size)), c->leb_size);
        goto failed;
    }
    // These are signed copies of 32-bit fields, so a count of 2^31 or more shows up negative and
    // fails here as too small. The -1 that the caller stores for an impossible main area ends here
    // too.
    if (c->log_lebs < UBIFS_MIN_LOG_LEBS || c->lpt_lebs < UBIFS_MIN_LPT_LEBS ||
        c->orph_lebs < UBIFS_MIN_ORPH_LEBS || c->main_lebs < UBIFS_MIN_MAIN_LEBS) {
        err = 4;
        goto failed;
    }
    // With 2 log LEBs, 2 LPT LEBs, 1 orphan LEB and a recorded jhead_cnt of 1, the minimum is 3 +
    // 2 + 2 + 1 + 1 + 6 = 15 plus NONDATA_JHEADS_CNT. The raw field is used because c->jhead_cnt
    // already has that constant added.
    min_leb_cnt = 3LL + c->log_lebs + c->lpt_lebs + c->orph_lebs + (long long)le32_to_cpu(sup->jhead_cnt) +
                  NONDATA_JHEADS_CNT + 6;
    // The upper bound matters when the volume is smaller than the file system it carries: LEBs
    // past the end of the volume could not be read.
    if (c->leb_cnt < min_leb_cnt || c->leb_cnt > c->vi.size) {
        ubifs_err(c, "bad LEB count: %d in superblock, %d on UBI volume, %lld minimum required", c->leb_cnt,
                  c->vi.size, min_leb_cnt);
        goto failed;
    }
    if (c->max_leb_cnt < c->leb_cnt) {
        ubifs_err(c, "max. LEB count %d less than LEB count %d", c->max_leb_cnt, c->leb_cnt);
        goto failed;
    }
    if (c->max_bud_bytes < 3LL * c->leb_size) {
        ubifs_err(c, "too small journal (%lld bytes), must be at least %lld bytes", c->max_bud_bytes,
                  3LL * c->leb_size);
        goto failed;
    }
    max_bytes = (long long)c->main_lebs * c->leb_size;
    // Buds are LEBs of the main area, so the journal can't be allowed more bytes than that area
    // has.
    if (c->max_bud_bytes > max_bytes) {
        ubifs_err(c, "too large journal size (%lld bytes), only %lld bytes available in the main area",
                  c->max_bud_bytes, max_bytes);
        goto failed;
    }
    // Exactly one data head is accepted. The -1 stored for an overflowing count fails this test as
    // well.
    if (c->jhead_cnt != NONDATA_JHEADS_CNT + 1) {
        err = 9;
        goto failed;
    }
    // An index node with all its branches has to fit in one LEB. The product is widened first, so
    // a huge fanout can't wrap to a small size.
    if (c->fanout < UBIFS_MIN_FANOUT ||
        UBIFS_IDX_NODE_SZ + (long long)c->fanout * (UBIFS_BRANCH_SZ + UBIFS_SK_LEN) > c->leb_size) {
        err = 10;
        goto failed;
    }
    // Up to 256 entries pass whatever the volume size; a larger table is accepted only if it has
    // no more entries than the main area would have LEBs at max_leb_cnt.
    if (c->lsave_cnt < 0 ||
        (c->lsave_cnt > 256 &&
         c->lsave_cnt > (long long)c->max_leb_cnt - UBIFS_SB_LEBS - UBIFS_MST_LEBS - c->log_lebs - c->lpt_lebs -
                            c->orph_lebs)) {
        err = 11;
        goto failed;
    }
    if (c->rp_size < 0 || max_bytes < c->rp_size) {
        err = 14;
        goto failed;
    }
    if (le32_to_cpu(sup->time_gran) > MAX_TIME_GRAN || le32_to_cpu(sup->time_gran) < 1) {
        err = 15;
        goto failed;
    }
    // Version 5 and the double-hash flag go together: a superblock claiming the version without
    // the flag is refused.
    if (!c->double_hash && c->fmt_version >= 5) {
        err = 16;
        goto failed;
    }
    return 0;

failed:
    ubifs_err(c, "bad superblock, error %d", err);
    // The length equals the allocation made in ubifs_read_sb_node, so the dump stays within the
    // buffer.
    ubifs_dump_node(c, sup, ubifs_align(UBIFS_SB_NODE_SZ, c->min_io_size));
    return -EINVAL;
}

// Returns a kmalloc'ed node the caller must take over, or an ERR_PTR, never null. The buffer is
// rounded up to the I/O unit, although only UBIFS_SB_NODE_SZ bytes are read, because
// ubifs_write_sb_node later writes whole units from the same memory. GFP_NOFS keeps the allocation
// from re-entering the file system.
ubifs_sb_node* ubifs_read_sb_node(ubifs_info* c)
{
    auto sup = static_cast<ubifs_sb_node*>(kmalloc(size_t(ubifs_align(UBIFS_SB_NODE_SZ, c->min_io_size)), GFP_NOFS));
    if (!sup)
        return static_cast<ubifs_sb_node*>(ERR_PTR(-ENOMEM));
    int err = ubifs_read_node(c, sup, UBIFS_SB_NODE, UBIFS_SB_NODE_SZ, UBIFS_SB_LNUM, 0);
    if (err) {
        kfree(sup);
        return static_cast<ubifs_sb_node*>(ERR_PTR(err));
    }
    return sup;
}

}  // namespace

// The node is prepared again before each write, since callers edit its fields and the old checksum
// no longer fits. The whole LEB is then replaced through UBI's atomic change, so a power cut
// leaves either the old or the new superblock. `sup` must have room for the aligned length.
int ubifs_write_sb_node(ubifs_info* c, ubifs_sb_node* sup)
{
    int len = ubifs_align(UBIFS_SB_NODE_SZ, c->min_io_size);
    int err = ubifs_prepare_node_hmac(c, sup, UBIFS_SB_NODE_SZ, 0, 1);
    if (err)
        return err;
    return ubifs_leb_change(c, UBIFS_SB_LNUM, sup, len);
}

// What a file system created on an empty volume gets.
namespace {
constexpr int UBIFS_MIN_JNL_LEBS = 5;
constexpr int UBIFS_DEFAULT_LSAVE_CNT = 256;
// Counts data heads only; ubifs_read_superblock adds NONDATA_JHEADS_CNT to it when it reads the
// field.
constexpr u32 UBIFS_DEFAULT_JHEADS_CNT = 1;
constexpr u32 UBIFS_DEFAULT_FANOUT = 8;
}  // namespace

// The compressor a new file system records: the one the "compr=" option
// names, else the first one present of Zstandard, LZO and zlib.
static int dflt_compr(ubifs_info* c)
{
    if (c->mount_opts.override_compr)
        return int(c->mount_opts.compr_type);
    // The order is the preference: the first compressor present ends the search. With none
    // present, files are recorded as uncompressed.
    for (int t : {UBIFS_COMPR_ZSTD, UBIFS_COMPR_LZO, UBIFS_COMPR_ZLIB})
        if (ubifs_compr_present(c, t))
            return t;
    return UBIFS_COMPR_NONE;
}

// A minimal file system on an empty volume: superblock, two master nodes,
// an index of one entry, the root directory inode, a commit-start node in
// the log and a new LEB properties tree.
static int create_default_filesystem(ubifs_info* c)
{
    c->key_len = UBIFS_SK_LEN;

    // Journal: 5% of the LEBs, at least 5, at most 32 MiB.
    int jnl_lebs = c->leb_cnt < 429496729 ? c->leb_cnt * 5 / 100 : (c->leb_cnt / 100) * 5;
    // A volume of 1000 LEBs gets 50 journal LEBs, while one of 60 gets 3, raised to 5 here. The
    // large-volume form above divides first because leb_cnt * 5 would overflow an int.
    if (jnl_lebs < UBIFS_MIN_JNL_LEBS)
        jnl_lebs = UBIFS_MIN_JNL_LEBS;
    // With LEBs of 126976 bytes the cap comes to 33554432 / 126976 = 264 LEBs.
    if ((long long)jnl_lebs * c->leb_size > 0x2000000)
        jnl_lebs = 0x2000000 / c->leb_size;

    // Room for two aligned reference nodes per journal LEB, rounded up to whole LEBs, plus one
    // more. For 50 journal LEBs, 2048-byte reference slots and 126976-byte LEBs, 204800 bytes need
    // 2 LEBs, giving 3.
    int log_lebs = (2 * c->ref_node_alsz * jnl_lebs + c->leb_size - 1) / c->leb_size + 1;
    int min_leb_cnt = UBIFS_MIN_LEB_CNT;
    if (c->leb_cnt - min_leb_cnt > 8) {
        // A spare log LEB makes commits less frequent.
        log_lebs += 1;
        // Raising the minimum along with the log makes the orphan test below count the LEB just
        // spent.
        min_leb_cnt += 1;
    }
    // The log is paid for out of the journal's share, so only the remainder may become buds, with
    // a floor for small volumes.
    int max_buds = jnl_lebs - log_lebs;
    if (max_buds < UBIFS_MIN_BUD_LEBS)
        max_buds = UBIFS_MIN_BUD_LEBS;
    int orph_lebs = UBIFS_MIN_ORPH_LEBS;
    if (c->leb_cnt - min_leb_cnt > 1)
        orph_lebs += 1;

    // Provisional, as the LPT has not been sized yet. The count goes by address into
    // ubifs_create_dflt_lpt, which is why main_first and main_bytes are derived only after that
    // call.
    int main_lebs = c->leb_cnt - UBIFS_SB_LEBS - UBIFS_MST_LEBS - log_lebs - orph_lebs;
    int lpt_first = UBIFS_LOG_LNUM + log_lebs;
    c->lsave_cnt = UBIFS_DEFAULT_LSAVE_CNT;
    // With the limit equal to the present size, such a file system does not grow when its volume
    // is enlarged later: the growth test in ubifs_read_superblock stays false.
    c->max_leb_cnt = c->leb_cnt;
    int lpt_lebs = 0, big_lpt = 0;
    int err = ubifs_create_dflt_lpt(c, &main_lebs, lpt_first, &lpt_lebs, &big_lpt);
    if (err)
        return err;
    int main_first = c->leb_cnt - main_lebs;
    long long main_bytes = (long long)main_lebs * c->leb_size;

    int sup_len = ubifs_align(UBIFS_SB_NODE_SZ, c->min_io_size);
    int mst_len = c->mst_node_alsz;
    int idx_node_size = ubifs_idx_node_sz(1);
    int idx_len = ubifs_align(idx_node_size, c->min_io_size);
    int ino_len = ubifs_align(UBIFS_INO_NODE_SZ, c->min_io_size);
    int cs_len = ubifs_align(UBIFS_CS_NODE_SZ, c->min_io_size);
    // Zeroed memory matters here, since fields not set below go to flash as zero.
    auto* sup = static_cast<ubifs_sb_node*>(kzalloc(size_t(sup_len), GFP_KERNEL));
    auto* mst = static_cast<ubifs_mst_node*>(kzalloc(size_t(mst_len), GFP_KERNEL));
    auto* idx = static_cast<ubifs_idx_node*>(kzalloc(size_t(idx_len), GFP_KERNEL));
    auto* ino = static_cast<ubifs_ino_node*>(kzalloc(size_t(ino_len), GFP_KERNEL));
    auto* cs = static_cast<ubifs_cs_node*>(kzalloc(size_t(cs_len), GFP_KERNEL));
    // One test serves all five allocations; kfree accepts null, so the common exit releases
    // whichever succeeded.
    if (!sup || !mst || !idx || !ino || !cs) {
        err = -ENOMEM;
        goto out;
    }

    {
        // The fields are filled in a block of their own so that the jump to `out` above does not
        // cross the initialised locals in it.
        sup->ch.node_type = UBIFS_SB_NODE;
        sup->key_hash = UBIFS_KEY_HASH_R5;
        u32 flags = big_lpt ? UBIFS_FLG_BIGLPT : 0;
        if (ubifs_default_version > 4)
            flags |= UBIFS_FLG_DOUBLE_HASH;
        sup->flags = cpu_to_le32(flags);
        sup->min_io_size = cpu_to_le32(u32(c->min_io_size));
        sup->leb_size = cpu_to_le32(u32(c->leb_size));
        sup->leb_cnt = cpu_to_le32(u32(c->leb_cnt));
        sup->max_leb_cnt = cpu_to_le32(u32(c->max_leb_cnt));
        // Multiplied in 64 bits, as the byte count of the buds need not fit in 32.
        sup->max_bud_bytes = cpu_to_le64(u64(max_buds) * u64(c->leb_size));
        sup->log_lebs = cpu_to_le32(u32(log_lebs));
        sup->lpt_lebs = cpu_to_le32(u32(lpt_lebs));
        sup->orph_lebs = cpu_to_le32(u32(orph_lebs));
        sup->jhead_cnt = cpu_to_le32(UBIFS_DEFAULT_JHEADS_CNT);
        sup->fanout = cpu_to_le32(UBIFS_DEFAULT_FANOUT);
        sup->lsave_cnt = cpu_to_le32(u32(c->lsave_cnt));
        sup->fmt_version = cpu_to_le32(u32(ubifs_default_version));
        sup->time_gran = cpu_to_le32(1000000000);
        sup->default_compr = cpu_to_le16(u16(dflt_compr(c)));
        generate_random_uuid(sup->uuid);
        // The reserved pool is 5% of the main area, capped at 5 MiB, so the cap takes hold once
        // the main area exceeds 100 MiB.
        long long rp = main_bytes * 5 / 100;
        if (rp > 0x500000)
            rp = 0x500000;
        sup->rp_size = cpu_to_le64(u64(rp));
        sup->hash_algo = cpu_to_le16(0xFFFF);
        sup->ro_compat_version = cpu_to_le32(UBIFS_RO_COMPAT_VERSION);

        int idx_io = ubifs_align(idx_node_size, c->min_io_size);
        int ino_io = ubifs_align(UBIFS_INO_NODE_SZ, c->min_io_size);
        mst->ch.node_type = UBIFS_MST_NODE;
        mst->log_lnum = cpu_to_le32(UBIFS_LOG_LNUM);
        mst->highest_inum = cpu_to_le64(UBIFS_FIRST_INO);
        // The first main LEB holds the index node, the second the root inode, and the third is set
        // aside for garbage collection.
        mst->root_lnum = cpu_to_le32(u32(main_first));
        mst->root_len = cpu_to_le32(u32(idx_node_size));
        mst->gc_lnum = cpu_to_le32(u32(main_first + 2));
        mst->ihead_lnum = cpu_to_le32(u32(main_first));
        // The index head starts after the padded index node, at the next I/O unit, because a unit
        // already written can't be written again.
        mst->ihead_offs = cpu_to_le32(u32(idx_io));
        mst->index_size = cpu_to_le64(u64(ubifs_align(idx_node_size, 8)));
        mst->lpt_lnum = cpu_to_le32(u32(c->lpt_lnum));
        mst->lpt_offs = cpu_to_le32(u32(c->lpt_offs));
        mst->nhead_lnum = cpu_to_le32(u32(c->nhead_lnum));
        mst->nhead_offs = cpu_to_le32(u32(c->nhead_offs));
        mst->ltab_lnum = cpu_to_le32(u32(c->ltab_lnum));
        mst->ltab_offs = cpu_to_le32(u32(c->ltab_offs));
        mst->lsave_lnum = cpu_to_le32(u32(c->lsave_lnum));
        mst->lsave_offs = cpu_to_le32(u32(c->lsave_offs));
        mst->lscan_lnum = cpu_to_le32(u32(main_first));
        // The index LEB and the inode LEB are in use; the garbage collection LEB still counts as
        // empty.
        mst->empty_lebs = cpu_to_le32(u32(main_lebs - 2));
        mst->idx_lebs = cpu_to_le32(1);
        mst->leb_cnt = cpu_to_le32(u32(c->leb_cnt));
        // Free, dirty, used and index bytes must add up to main_bytes. The padding after the two
        // nodes is booked as dirty: with 2048-byte units and, say, a 48-byte index node and a
        // 160-byte inode, dirty is 2048 + 1888 - 48 = 3888 and free is main_bytes - 4096.
        mst->total_free = cpu_to_le64(u64(main_bytes - idx_io - ino_io));
        mst->total_dirty = cpu_to_le64(u64(idx_io + (ino_io - UBIFS_INO_NODE_SZ) - ubifs_align(idx_node_size, 8)));
        mst->total_used = cpu_to_le64(UBIFS_INO_NODE_SZ);
        // Dark space is counted for every main LEB but the one holding the index.
        mst->total_dark = cpu_to_le64(u64(main_lebs - 1) * u64(c->dark_wm));

        c->key_fmt = UBIFS_SIMPLE_KEY_FMT;
        c->key_hash = ubifs_r5_hash;
        ubifs_key key;
        ino_key_init(&key, UBIFS_ROOT_INO);
        idx->ch.node_type = UBIFS_IDX_NODE;
        idx->child_cnt = cpu_to_le16(1);
        auto* br = reinterpret_cast<ubifs_branch*>(idx->branches);
        // The branch must match where the inode is written below: offset 0 of the second main LEB,
        // with the unpadded length. The offset is left at zero by kzalloc.
        br->lnum = cpu_to_le32(u32(main_first + 1));
        br->len = cpu_to_le32(UBIFS_INO_NODE_SZ);
        key_write_idx(c, &key, br->key);

        ino->ch.node_type = UBIFS_INO_NODE;
        key_write(c, &key, ino->key);
        {
            // The lock covers the increment and read of max_sqnum, so no other holder can be given
            // the same sequence number.
            spin_guard guard(&c->cnt_lock);
            ino->creat_sqnum = cpu_to_le64(++c->max_sqnum);
        }
        // A directory starts with two links, one for its own "." entry; the root has no parent
        // entry and counts itself for the other.
        ino->nlink = cpu_to_le32(2);
        timespec64 ts;
        ktime_get_coarse_real_ts64(&ts);
        ino->atime_sec = ino->ctime_sec = ino->mtime_sec = cpu_to_le64(u64(ts.tv_sec));
        // Octal for a directory with permissions rwxr-xr-x.
        ino->mode = cpu_to_le32(0040755);
        ino->size = cpu_to_le64(UBIFS_INO_NODE_SZ);
        ino->flags = cpu_to_le32(UBIFS_COMPR_FL);

        cs->ch.node_type = UBIFS_CS_NODE;
    }

    // Each write runs only if those before it succeeded, so the first error is the one returned.
    // The inode and the index go out before the two master copies, so a master node never points
    // at nodes not yet written.
    err = ubifs_write_node_hmac(c, sup, UBIFS_SB_NODE_SZ, UBIFS_SB_LNUM, 0, -1);
    if (!err)
        err = ubifs_write_node(c, ino, UBIFS_INO_NODE_SZ, main_first + 1, 0);
    if (!err)
        err = ubifs_write_node(c, idx, idx_node_size, main_first, 0);
    if (!err)
        err = ubifs_write_node_hmac(c, mst, UBIFS_MST_NODE_SZ, UBIFS_MST_LNUM, 0, -1);
    if (!err)
        err = ubifs_write_node_hmac(c, mst, UBIFS_MST_NODE_SZ, UBIFS_MST_LNUM + 1, 0, -1);
    if (!err)
        err = ubifs_write_node(c, cs, UBIFS_CS_NODE_SZ, UBIFS_LOG_LNUM, 0);
    if (!err)
        ubifs_msg(c, "default file-system created");
out:
    kfree(sup);
    kfree(mst);
    kfree(idx);
    kfree(ino);
    kfree(cs);
    return err;
}

int ubifs_read_superblock(ubifs_info* c)
{
    // A new file system is not taken from memory: control falls through and reads the superblock
    // just written, so it passes the same checks as an existing one.
    if (c->empty) {
        int cerr = create_default_filesystem(c);
        if (cerr)
            return cerr;
    }
    int err;
    u32 sup_flags;
    ubifs_sb_node* sup = ubifs_read_sb_node(c);
    if (IS_ERR(sup))
        return int(PTR_ERR(sup));
    // The node stays in memory after return, as ubifs_fixup_free_space edits its flags and the
    // grown LEB count is recorded in it.
    c->sup_node = sup;
    c->fmt_version = int(le32_to_cpu(sup->fmt_version));
    c->ro_compat_version = int(le32_to_cpu(sup->ro_compat_version));

    // A newer format can still be mounted read-only if its read-only compatibility version is
    // supported, and rw_incompat then records that writing is ruled out. Otherwise -EROFS means a
    // read-only mount would work and -EINVAL that none would.
    if (c->fmt_version > UBIFS_FORMAT_VERSION) {
        if (c->ro_mount && c->ro_compat_version <= UBIFS_RO_COMPAT_VERSION) {
            c->rw_incompat = 1;
        } else {
            ubifs_err(c, "on-flash format version is w%d/r%d, but software only supports up to version w%d/r%d",
                      c->fmt_version, c->ro_compat_version, UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION);
            if (c->ro_compat_version <= UBIFS_RO_COMPAT_VERSION) {
                ubifs_msg(c, "only R/O mounting is possible");
                err = -EROFS;
            } else {
                err = -EINVAL;
            }
            goto out;
        }
    }
    if (c->fmt_version < UBIFS_MIN_FORMAT_VERSION) {
        ubifs_err(c, "on-flash format version %d is not supported", c->fmt_version);
        err = -EINVAL;
        goto out;
    }

    c->key_hash_type = sup->key_hash;
    // An unknown hash is not refused here; the null pointer makes validate_sb fail with error 2.
    switch (sup->key_hash) {
    case UBIFS_KEY_HASH_R5:
        c->key_hash = ubifs_r5_hash;
        break;
    case UBIFS_KEY_HASH_TEST:
        c->key_hash = ubifs_test_hash;
        break;
    default:
        c->key_hash = nullptr;
        break;
    }
    c->key_fmt = sup->key_fmt;
    if (c->key_fmt != UBIFS_SIMPLE_KEY_FMT) {
        ubifs_err(c, "unsupported key format");
        err = -EINVAL;
        goto out;
    }
    c->key_len = UBIFS_SK_LEN;

    c->leb_cnt = int(le32_to_cpu(sup->leb_cnt));
    c->max_leb_cnt = int(le32_to_cpu(sup->max_leb_cnt));
    c->max_bud_bytes = (long long)le64_to_cpu(sup->max_bud_bytes);
    c->log_lebs = int(le32_to_cpu(sup->log_lebs));
    c->lpt_lebs = int(le32_to_cpu(sup->lpt_lebs));
    c->orph_lebs = int(le32_to_cpu(sup->orph_lebs));
    {
        // Added in 64 bits, so a recorded 0xFFFFFFFF can't wrap round to a small valid count; it
        // becomes -1, which validate_sb rejects.
        long long jhead_cnt = (long long)le32_to_cpu(sup->jhead_cnt) + NONDATA_JHEADS_CNT;
        c->jhead_cnt = jhead_cnt > 0x7FFFFFFF ? -1 : int(jhead_cnt);
    }
    c->fanout = int(le32_to_cpu(sup->fanout));
    c->lsave_cnt = int(le32_to_cpu(sup->lsave_cnt));
    c->rp_size = (long long)le64_to_cpu(sup->rp_size);
    c->rp_uid = le32_to_cpu(sup->rp_uid);
    c->rp_gid = le32_to_cpu(sup->rp_gid);
    // The "compr=" option, parsed before, wins over the recorded compressor.
    if (!c->mount_opts.override_compr)
        c->default_compr = le16_to_cpu(sup->default_compr) & 3;
    // Passed on to the VFS before its range is checked; a value outside 1 to 1000000000 makes
    // validate_sb fail the mount further down.
    c->time_gran = le32_to_cpu(sup->time_gran);
    // Timestamps of this mount are kept to the recorded granularity.
    if (c->vfs_sb)
        c->vfs_sb->s_time_gran = c->time_gran;
    memcpy(c->uuid, sup->uuid, 16);
    sup_flags = le32_to_cpu(sup->flags);
    c->big_lpt = !!(sup_flags & UBIFS_FLG_BIGLPT);
    c->space_fixup = !!(sup_flags & UBIFS_FLG_SPACE_FIXUP);
    c->double_hash = !!(sup_flags & UBIFS_FLG_DOUBLE_HASH);
    c->encrypted = !!(sup_flags & UBIFS_FLG_ENCRYPTION);

    if (sup_flags & UBIFS_FLG_AUTHENTICATION) {
        ubifs_err(c, "authenticated FS found, but no key given");
        err = -EINVAL;
        goto out;
    }
    ubifs_msg(c, "Mounting in %sauthenticated mode", "un");
    // An unknown flag may change how the data must be read, so it stops the mount, even a
    // read-only one.
    if (sup_flags & ~UBIFS_FLG_MASK) {
        ubifs_err(c, "Unknown feature flags found: %#x", sup_flags & ~UBIFS_FLG_MASK);
        err = -EINVAL;
        goto out;
    }
    if (c->encrypted) {
        ubifs_err(c, "file system contains encrypted files but UBIFS was built without crypto support.");
        err = -EINVAL;
        goto out;
    }

    // A volume that grew: the file system takes the new LEBs up to its limit.
    if (c->leb_cnt < c->vi.size && c->leb_cnt < c->max_leb_cnt) {
        // A file system of 100 LEBs with a limit of 120 on a volume of 150 becomes 120. Only the
        // copy in memory changes here; superblock_need_write marks it for writing. The areas below
        // are then computed from the new size, so the gain goes to the main area.
        c->leb_cnt = c->vi.size < c->max_leb_cnt ? c->vi.size : c->max_leb_cnt;
        sup->leb_cnt = cpu_to_le32(u32(c->leb_cnt));
        c->superblock_need_write = 1;
    }

    c->log_bytes = (long long)c->log_lebs * c->leb_size;
    // Taken modulo 2^32 here; the checks below, done in 64 bits, refuse any
    // superblock whose areas do not fit, before these values are used.
    c->log_last = int(u32(UBIFS_LOG_LNUM) + u32(c->log_lebs) - 1);
    // The areas follow one another without gaps. If the log starts at LEB 3 with 4 log, 2 LPT and
    // 1 orphan LEBs, the log is 3 to 6, the LPT 7 to 8, the orphan area 9, and with 100 LEBs in
    // all the main area has 90, starting at 10.
    c->lpt_first = int(u32(UBIFS_LOG_LNUM) + u32(c->log_lebs));
    c->lpt_last = int(u32(c->lpt_first) + u32(c->lpt_lebs) - 1);
    c->orph_first = int(u32(c->lpt_last) + 1);
    c->orph_last = int(u32(c->orph_first) + u32(c->orph_lebs) - 1);
    {
        long long main_lebs =
            (long long)c->leb_cnt - UBIFS_SB_LEBS - UBIFS_MST_LEBS - c->log_lebs - c->lpt_lebs - c->orph_lebs;
        // A count that does not fit is caught by the area check (error 4).
        c->main_lebs = main_lebs < 0 || main_lebs > c->leb_cnt ? -1 : int(main_lebs);
    }
    c->main_first = c->leb_cnt - c->main_lebs;
    c->main_bytes = (long long)c->main_lebs * c->leb_size;

    err = validate_sb(c, sup);
    if (err)
        goto out;
    ubifs_init_node_sizes(c);
    return 0;

out:
    return err;
}

// Refuses always, in keeping with the mount path, which turns away a superblock with the
// encryption flag.
int ubifs_enable_encryption(ubifs_info*) { return -EOPNOTSUPP; }

// Rewrites a LEB with only its first `len` bytes, so that the rest is
// erased space UBIFS can write (an image writer may have left it
// programmed); a LEB with nothing to keep is unmapped.
static int fixup_leb(ubifs_info* c, int lnum, int len)
{
    // The kept part must be whole I/O units and shorter than the LEB; callers that work from a
    // free count pass only LEBs with free space, which keeps the length below leb_size.
    ubifs_assert(c, len >= 0);
    ubifs_assert(c, len % c->min_io_size == 0);
    ubifs_assert(c, len < c->leb_size);
    if (len == 0)
        return ubifs_leb_unmap(c, lnum);
    // The data passes through c->sbuf, a buffer shared through `c`, so two of these calls must not
    // run at once on the same file system.
    int err = ubifs_leb_read(c, lnum, c->sbuf, 0, len, 1);
    if (err)
        return err;
    return ubifs_leb_change(c, lnum, c->sbuf, len);
}

// Brings every area to the state fixup_leb describes, in flash order, stopping at the first error.
// The caller holds lp_mutex, which covers the LEB property lookups at the end.
static int fixup_free_space(ubifs_info* c)
{
    int err;
    // The master LEBs up to the current master node.
    for (int lnum = UBIFS_MST_LNUM; lnum < UBIFS_LOG_LNUM; lnum++) {
        // With the master node at offset 4096 and 2048-byte slots, the first 6144 bytes are kept
        // in both copies.
        err = fixup_leb(c, lnum, c->mst_offs + c->mst_node_alsz);
        if (err)
            return err;
    }
    // The log: the head holds only the commit-start node; the LEBs after
    // it up to the tail are unused.
    int lnum = c->lhead_lnum >= c->log_last ? UBIFS_LOG_LNUM : c->lhead_lnum + 1;
    // Walks the log as a ring. With log LEBs 3 to 6 and head and tail both at 5, it unmaps 6, 3
    // and 4 and stops on reaching the tail, whose contents must survive.
    while (lnum != c->ltail_lnum) {
        err = fixup_leb(c, lnum, 0);
        if (err)
            return err;
        lnum = lnum >= c->log_last ? UBIFS_LOG_LNUM : lnum + 1;
    }
    err = fixup_leb(c, c->lhead_lnum, ubifs_align(UBIFS_CS_NODE_SZ, c->min_io_size));
    if (err)
        return err;
    for (int i = 0; i < c->lpt_lebs; i++) {
        // Free space lies at the end of a LEB, so the part to keep is the LEB size less this
        // count. A full LEB is skipped, and a wholly free one gives length 0 and is unmapped.
        int free = c->ltab[i].free;
        if (free > 0) {
            err = fixup_leb(c, c->lpt_first + i, c->leb_size - free);
            if (err)
                return err;
        }
    }
    // The orphan area is emptied outright, so nothing still needed may be in it when this runs.
    for (int l = c->orph_first; l <= c->orph_last; l++) {
        err = fixup_leb(c, l, 0);
        if (err)
            return err;
    }
    for (int l = c->main_first; l < c->leb_cnt; l++) {
        const ubifs_lprops* lprops = ubifs_lpt_lookup(c, l);
        if (IS_ERR(lprops))
            return int(PTR_ERR(lprops));
        if (lprops->free > 0) {
            err = fixup_leb(c, l, c->leb_size - lprops->free);
            if (err)
                return err;
        }
    }
    return 0;
}

int ubifs_fixup_free_space(ubifs_info* c)
{
    ubifs_msg(c, "start fixing up free space");
    int err;
    {
        // The guard's scope ends before the flags are touched, so lp_mutex is held for the flash
        // work only.
        mutex_guard guard(&c->lp_mutex);
        err = fixup_free_space(c);
    }
    if (err)
        return err;
    // Reached only after every LEB was done. After an error the flag on flash is still set, so a
    // later mount can start the pass again. Clearing it in the kept node takes effect on flash
    // only when the superblock is written, which superblock_need_write asks for.
    c->space_fixup = 0;
    c->sup_node->flags = cpu_to_le32(le32_to_cpu(c->sup_node->flags) & ~UBIFS_FLG_SPACE_FIXUP);
    c->superblock_need_write = 1;
    ubifs_msg(c, "free space fixup complete");
    return 0;
}

}  // namespace orvek
