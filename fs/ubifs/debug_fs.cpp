// UBIFS's debug switches in debugfs and the power-cut emulation of its LEB
// calls.
//
// Six switches turn self-checks and recovery testing on for all mounts (the
// files of the "ubifs" directory) or for one mount (its "ubi%d_%d"
// directory). With recovery testing on, each LEB write, change, map and
// unmap asks whether power fails now; once it has, every later flash
// operation of the mount fails with -EROFS without reaching UBI, so that the
// mount behaves as after a real power loss until it is mounted again.
#include <orvek/debugfs.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/jiffies.h>
#include <orvek/libfs.h>
#include <orvek/module.h>
#include <orvek/random.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>

#include "debug.h"
#include "flash.h"
#include "journal.h"
#include "ubifs_info.h"

namespace orvek {

constinit u8 ubifs_dbg_switches;

int ubifs_debugging_init(ubifs_info* c)
{
    c->dbg = static_cast<debug_info*>(kzalloc(sizeof(debug_info), GFP_KERNEL));
    return c->dbg ? 0 : -ENOMEM;
}

void ubifs_debugging_exit(ubifs_info* c)
{
    kfree(c->dbg);
    c->dbg = nullptr;
}

bool dbg_is_chk_gen(const ubifs_info* c) { return (ubifs_dbg_switches & UBIFS_DBG_CHK_GEN) || (c->dbg && c->dbg->chk_gen); }
bool dbg_is_chk_index(const ubifs_info* c)
{
    return (ubifs_dbg_switches & UBIFS_DBG_CHK_INDEX) || (c->dbg && c->dbg->chk_index);
}
bool dbg_is_chk_orph(const ubifs_info* c)
{
    return (ubifs_dbg_switches & UBIFS_DBG_CHK_ORPH) || (c->dbg && c->dbg->chk_orph);
}
bool dbg_is_chk_lprops(const ubifs_info* c)
{
    return (ubifs_dbg_switches & UBIFS_DBG_CHK_LPROPS) || (c->dbg && c->dbg->chk_lprops);
}
bool dbg_is_chk_fs(const ubifs_info* c) { return (ubifs_dbg_switches & UBIFS_DBG_CHK_FS) || (c->dbg && c->dbg->chk_fs); }
bool dbg_is_tst_rcvry(const ubifs_info* c)
{
    return (ubifs_dbg_switches & UBIFS_DBG_TST_RCVRY) || (c->dbg && c->dbg->tst_rcvry);
}
bool dbg_is_power_cut(const ubifs_info* c) { return c->dbg && c->dbg->pc_happened; }

// ---- power-cut emulation ------------------------------------------------------------

namespace {

// True with chance a/b.
bool chance(unsigned a, unsigned b) { return __get_random_u32_below(b) < a; }

// Whether power fails in this LEB: the chance of no cut by the area the LEB
// lies in, the first matching area deciding. Metadata areas whose damage
// recovery must survive are hit more often than buds, which are written
// all the time. The warning's format when it fails, null when it is spared.
const char* cut_here(ubifs_info* c, int lnum, int write)
{
    auto by = [&](unsigned wa, unsigned wb, unsigned a, unsigned b, const char* what) -> const char* {
        if (write && wb && chance(wa, wb))
            return nullptr;
        if (chance(a, b))
            return nullptr;
        return what;
    };
    if (lnum == UBIFS_SB_LNUM)
        return by(1, 2, 19, 20, "failing in super block LEB %d");
    if (lnum == UBIFS_MST_LNUM || lnum == UBIFS_MST_LNUM + 1)
        return by(0, 0, 19, 20, "failing in master LEB %d");
    if (lnum >= UBIFS_LOG_LNUM && lnum <= c->log_last)
        return by(99, 100, 399, 400, "failing in log LEB %d");
    if (lnum >= c->lpt_first && lnum <= c->lpt_last)
        return by(7, 8, 19, 20, "failing in LPT LEB %d");
    if (lnum >= c->orph_first && lnum <= c->orph_last)
        return by(1, 2, 9, 10, "failing in orphan LEB %d");
    if (lnum == c->ihead_lnum)
        return by(0, 0, 99, 100, "failing in index head LEB %d");
    if (c->jheads && lnum == c->jheads[GCHD].wbuf.lnum)
        return by(0, 0, 9, 10, "failing in GC head LEB %d");
    if (write && !RB_EMPTY_ROOT(&c->buds) && !ubifs_search_bud(c, lnum))
        return by(0, 0, 19, 20, "failing in non-bud LEB %d");
    if (c->cmt_state == COMMIT_BG_RUNNING || c->cmt_state == COMMIT_FG_RUNNING)
        return by(0, 0, 999, 1000, "failing in bud LEB %d commit running");
    return by(0, 0, 9999, 10000, "failing in bud LEB %d commit not running");
}

}  // namespace

bool power_cut_emulated(ubifs_info* c, int lnum, int write)
{
    debug_info* d = c->dbg;
    ubifs_assert(c, dbg_is_tst_rcvry(c));
    if (!d->pc_cnt) {
        // The first call chooses whether and how the cut is delayed.
        if (chance(1, 2)) {
            if (chance(1, 2)) {
                unsigned long delay = __get_random_u32_below(60000);
                d->pc_delay = PC_DELAY_TIME;
                d->pc_timeout = jiffies + __msecs_to_jiffies(unsigned(delay));
                ubifs_warn(c, "failing after %lums", delay);
            } else {
                unsigned long delay = __get_random_u32_below(10000);
                d->pc_delay = PC_DELAY_COUNT;
                d->pc_cnt_max = unsigned(delay);
                ubifs_warn(c, "failing after %lu calls", delay);
            }
        }
        d->pc_cnt = 1;
    }
    if (d->pc_delay == PC_DELAY_TIME && time_before(jiffies, d->pc_timeout))
        return false;
    if (d->pc_delay == PC_DELAY_COUNT && d->pc_cnt++ < d->pc_cnt_max)
        return false;
    const char* what = cut_here(c, lnum, write);
    if (!what)
        return false;
    ubifs_warn(c, what, lnum);
    d->pc_happened = 1;
    ubifs_warn(c, "========== Power cut emulated ==========");
    dump_stack();
    return true;
}

namespace {

// Corrupts a copy of the data from a random start to the end of the write
// unit holding it: what a write cut by power leaves. The copy keeps the
// caller's buffer intact; its length is what reaches flash.
int corrupt_data(ubifs_info* c, const void* buf, int len, u8** out)
{
    unsigned from = __get_random_u32_below(unsigned(len));
    unsigned to = unsigned(ubifs_align(int(from) + 1, c->max_write_size));
    if (to > unsigned(len))
        to = unsigned(len);
    auto copy = static_cast<u8*>(kvmalloc(to, GFP_NOFS));
    if (!copy)
        return -ENOMEM;
    memcpy(copy, buf, to);
    bool ffs = chance(1, 2);
    if (ffs)
        memset(copy + from, 0xFF, to - from);
    else
        get_random_bytes(copy + from, to - from);
    ubifs_warn(c, "filled bytes %u-%u with %s", from, to - 1, ffs ? "0xFFs" : "random data");
    *out = copy;
    return int(to);
}

}  // namespace

int dbg_leb_write(ubifs_info* c, int lnum, const void* buf, int offs, int len)
{
    if (dbg_is_power_cut(c))
        return -EROFS;
    if (!power_cut_emulated(c, lnum, 1))
        return ubi_leb_write(c->ubi, lnum, buf, offs, len);
    u8* copy = nullptr;
    int n = len > 0 ? corrupt_data(c, buf, len, &copy) : 0;
    if (n < 0)
        return -EROFS;
    ubifs_warn(c, "actually write %d bytes to LEB %d:%d (the buffer was corrupted)", n, lnum, offs);
    int err = n ? ubi_leb_write(c->ubi, lnum, copy, offs, n) : 0;
    kvfree(copy);
    return err ? err : -EROFS;
}

namespace {

// A LEB call that writes nothing the emulation could corrupt: refused once
// the power is cut, and cut before or after it as the decision falls.
template <typename Call>
int around_power_cut(ubifs_info* c, int lnum, int write, Call&& call)
{
    if (dbg_is_power_cut(c) || power_cut_emulated(c, lnum, write))
        return -EROFS;
    int err = call();
    if (err)
        return err;
    return power_cut_emulated(c, lnum, write) ? -EROFS : 0;
}

}  // namespace

int dbg_leb_change(ubifs_info* c, int lnum, const void* buf, int len)
{
    return around_power_cut(c, lnum, 1, [&] { return ubi_leb_change(c->ubi, lnum, buf, len); });
}

int dbg_leb_unmap(ubifs_info* c, int lnum)
{
    return around_power_cut(c, lnum, 0, [&] { return ubi_leb_unmap(c->ubi, lnum); });
}

int dbg_leb_map(ubifs_info* c, int lnum)
{
    return around_power_cut(c, lnum, 0, [&] { return ubi_leb_map(c->ubi, lnum); });
}

// ---- debugfs ----------------------------------------------------------------------

int ubifs_dbg_parse_switch(const char __user* u, size_t count)
{
    char buf[8];
    size_t n = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
    if (copy_from_user(buf, u, n))
        return -EFAULT;
    buf[n] = '\0';
    if (buf[0] == '1')
        return 1;
    if (buf[0] == '0')
        return 0;
    return -EINVAL;
}

namespace {

dentry* dfs_rootdir;

// The global switch files, in creation order, with their bits.
struct global_switch {
    const char* name;
    u8 bit;
    dentry* d;
};
constinit global_switch global_switches[] = {
    {"chk_general", UBIFS_DBG_CHK_GEN, nullptr}, {"chk_index", UBIFS_DBG_CHK_INDEX, nullptr},
    {"chk_orphans", UBIFS_DBG_CHK_ORPH, nullptr}, {"chk_lprops", UBIFS_DBG_CHK_LPROPS, nullptr},
    {"chk_fs", UBIFS_DBG_CHK_FS, nullptr},        {"tst_recovery", UBIFS_DBG_TST_RCVRY, nullptr},
};

global_switch* global_switch_of(const file* f)
{
    for (global_switch& g : global_switches)
        if (g.d && g.d == f->f_path.dentry)
            return &g;
    return nullptr;
}

ssize_t provide_user_output(int val, char __user* u, size_t count, loff_t* ppos)
{
    char buf[3] = {val ? '1' : '0', '\n', '\0'};
    return simple_read_from_buffer(u, count, ppos, buf, 2);
}

}  // namespace

ssize_t dfs_global_file_read(file* f, char __user* u, size_t count, loff_t* ppos)
{
    global_switch* g = global_switch_of(f);
    if (!g)
        return -EINVAL;
    return provide_user_output(ubifs_dbg_switches & g->bit, u, count, ppos);
}

ssize_t dfs_global_file_write(file* f, const char __user* u, size_t count, loff_t*)
{
    global_switch* g = global_switch_of(f);
    if (!g)
        return -EINVAL;
    int val = ubifs_dbg_parse_switch(u, count);
    if (val < 0)
        return val;
    if (val)
        ubifs_dbg_switches |= g->bit;
    else
        ubifs_dbg_switches &= u8(~g->bit);
    return ssize_t(count);
}

namespace {

const file_operations dfs_global_fops = {
    .owner = THIS_MODULE,
    .llseek = default_llseek,
    .read = dfs_global_file_read,
    .write = dfs_global_file_write,
};

}  // namespace

int dfs_file_open(inode* ino, file* f)
{
    f->private_data = ino->i_private;
    return nonseekable_open(ino, f);
}

namespace {

// The flag a per-mount switch file or "ro_error" shows; -1 for other files.
int mount_flag(const ubifs_info* c, const dentry* de)
{
    const debug_info* d = c->dbg;
    if (de == d->dfs_chk_gen)
        return d->chk_gen;
    if (de == d->dfs_chk_index)
        return d->chk_index;
    if (de == d->dfs_chk_orph)
        return d->chk_orph;
    if (de == d->dfs_chk_lprops)
        return d->chk_lprops;
    if (de == d->dfs_chk_fs)
        return d->chk_fs;
    if (de == d->dfs_tst_rcvry)
        return d->tst_rcvry;
    if (de == d->dfs_ro_error)
        return c->ro_error;
    return -1;
}

bool set_mount_flag(ubifs_info* c, const dentry* de, unsigned val)
{
    debug_info* d = c->dbg;
    if (de == d->dfs_chk_gen)
        d->chk_gen = val;
    else if (de == d->dfs_chk_index)
        d->chk_index = val;
    else if (de == d->dfs_chk_orph)
        d->chk_orph = val;
    else if (de == d->dfs_chk_lprops)
        d->chk_lprops = val;
    else if (de == d->dfs_chk_fs)
        d->chk_fs = val;
    else if (de == d->dfs_tst_rcvry)
        d->tst_rcvry = val;
    else if (de == d->dfs_ro_error)
        c->ro_error = val;
    else
        return false;
    return true;
}

}  // namespace

ssize_t dfs_file_read(file* f, char __user* u, size_t count, loff_t* ppos)
{
    auto c = static_cast<ubifs_info*>(f->private_data);
    int val = mount_flag(c, f->f_path.dentry);
    if (val < 0)
        return -EINVAL;
    return provide_user_output(val, u, count, ppos);
}

ssize_t dfs_file_write(file* f, const char __user* u, size_t count, loff_t*)
{
    auto c = static_cast<ubifs_info*>(f->private_data);
    debug_info* d = c->dbg;
    const dentry* de = f->f_path.dentry;
    if (de == d->dfs_dump_lprops) {
        ubifs_dump_lprops(c);
        return ssize_t(count);
    }
    if (de == d->dfs_dump_budg) {
        ubifs_dump_budg(c, &c->bi);
        return ssize_t(count);
    }
    if (de == d->dfs_dump_tnc) {
        {
            mutex_guard guard(&c->tnc_mutex);
            ubifs_dump_tnc(c);
        }
        return ssize_t(count);
    }
    int val = ubifs_dbg_parse_switch(u, count);
    if (val < 0)
        return val;
    if (!set_mount_flag(c, de, unsigned(val)))
        return -EINVAL;
    return ssize_t(count);
}

namespace {

const file_operations dfs_fops = {
    .owner = THIS_MODULE,
    .open = dfs_file_open,
    .llseek = noop_llseek,
    .read = dfs_file_read,
    .write = dfs_file_write,
};

}  // namespace

void dbg_debugfs_init()
{
    dfs_rootdir = debugfs_create_dir("ubifs", nullptr);
    for (global_switch& g : global_switches)
        g.d = debugfs_create_file(g.name, 0600, dfs_rootdir, nullptr, &dfs_global_fops);
}

void dbg_debugfs_exit()
{
    debugfs_remove(dfs_rootdir);
    dfs_rootdir = nullptr;
    for (global_switch& g : global_switches)
        g.d = nullptr;
}

int dbg_debugfs_init_fs(ubifs_info* c)
{
    debug_info* d = c->dbg;
    int n = snprintf(d->dfs_dir_name, sizeof(d->dfs_dir_name), "ubi%d_%d", c->vi.ubi_num, c->vi.vol_id);
    if (n >= int(sizeof(d->dfs_dir_name))) {
        // Too long a name: the mount goes on without its directory.
        d->dfs_dir_name[0] = '\0';
        return 0;
    }
    d->dfs_dir = debugfs_create_dir(d->dfs_dir_name, dfs_rootdir);
    d->dfs_dump_lprops = debugfs_create_file("dump_lprops", 0200, d->dfs_dir, c, &dfs_fops);
    d->dfs_dump_budg = debugfs_create_file("dump_budg", 0200, d->dfs_dir, c, &dfs_fops);
    d->dfs_dump_tnc = debugfs_create_file("dump_tnc", 0200, d->dfs_dir, c, &dfs_fops);
    d->dfs_chk_gen = debugfs_create_file("chk_general", 0600, d->dfs_dir, c, &dfs_fops);
    d->dfs_chk_index = debugfs_create_file("chk_index", 0600, d->dfs_dir, c, &dfs_fops);
    d->dfs_chk_orph = debugfs_create_file("chk_orphans", 0600, d->dfs_dir, c, &dfs_fops);
    d->dfs_chk_lprops = debugfs_create_file("chk_lprops", 0600, d->dfs_dir, c, &dfs_fops);
    d->dfs_chk_fs = debugfs_create_file("chk_fs", 0600, d->dfs_dir, c, &dfs_fops);
    d->dfs_tst_rcvry = debugfs_create_file("tst_recovery", 0600, d->dfs_dir, c, &dfs_fops);
    d->dfs_ro_error = debugfs_create_file("ro_error", 0600, d->dfs_dir, c, &dfs_fops);
    return 0;
}

void dbg_debugfs_exit_fs(ubifs_info* c)
{
    if (!c->dbg)
        return;
    if (c->dbg->dfs_dir && !IS_ERR(c->dbg->dfs_dir))
        debugfs_remove(c->dbg->dfs_dir);
    c->dbg->dfs_dir = nullptr;
}

}  // namespace orvek
