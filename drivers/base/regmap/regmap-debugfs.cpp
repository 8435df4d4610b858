// The debugfs view of register maps: one directory per map under "regmap"
// with its name, register dump, access rules, blocks of printable registers
// and the cache mode switches.
#include <orvek/debugfs.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/kstrtox.h>
#include <orvek/libfs.h>
#include <orvek/page_layout.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

#include "internal.h"

namespace orvek {

// Exposes register maps through debugfs: a map gets a directory below this root whose files print
// registers, access rules and cache flags and let two cache modes be switched. Maps set up before
// the root exists wait on an early list until the initcall creates the root and repeats their
// setup. Register dumps have lines of one fixed width, so a file position is turned into a
// register through a list of printable blocks. That list is built at first use, guarded by
// cache_lock and kept until regmap_debugfs_exit. Mode switches change the flags under the map's
// own lock.
dentry* regmap_debugfs_root;

namespace {

// Maps made before the root existed, guarded by regmap_debugfs_early_lock.
LIST_HEAD(regmap_debugfs_early_list);
DEFINE_MUTEX(regmap_debugfs_early_lock);

// Numbers the directories of maps without device and name.
unsigned int dummy_index;

// Limits the kernel buffer of one read call. A larger request gets a short read and can go on from
// the advanced position.
constexpr size_t regmap_dump_max = 8388608;

void regmap_debugfs_free_dump_cache(regmap* map)
{
    while (!list_empty(&map->debugfs_off_cache)) {
        regmap_debugfs_off_cache* c =
            list_first_entry(&map->debugfs_off_cache, regmap_debugfs_off_cache, list);
        list_del(&c->list);
        kfree(c);
    }
}

// A precious register is left out even if it is readable, while a cached one counts even if the
// device can't be read back.
bool regmap_printable(regmap* map, unsigned int reg)
{
    if (regmap_precious(map, reg))
        return false;
    return regmap_readable(map, reg) || regmap_cached(map, reg);
}

// With size 0 snprintf writes nothing and returns the length needed: 0x1ff gives 3 digits.
unsigned int regmap_calc_reg_len(unsigned int max_val) { return unsigned(snprintf(nullptr, 0, "%x", max_val)); }

// The 3 stands for the colon, the space and the newline. With max_register 0x1ff and 2-byte values
// a line such as "01c: beef" takes 3 + 4 + 3 = 10 bytes. Zero means not computed yet, so this has
// to run before the offset cache is built or divided by.
void regmap_calc_tot_len(regmap* map)
{
    if (map->debugfs_tot_len)
        return;
    map->debugfs_reg_len = regmap_calc_reg_len(map->max_register);
    map->debugfs_val_len = 2 * unsigned(map->format.val_bytes);
    map->debugfs_tot_len = map->debugfs_reg_len + map->debugfs_val_len + 3;
}

// Builds the offset cache when it is empty; the caller holds cache_lock.
// False when an entry could not be had (the cache is then left empty).
bool regmap_build_dump_cache(regmap* map)
{
    mutex_assert_held(&map->cache_lock);
    // The list is built once and then reused. A map without printable registers leaves it empty
    // and is scanned again at the next call.
    if (!list_empty(&map->debugfs_off_cache))
        return true;
    regmap_debugfs_off_cache* c = nullptr;
    loff_t p = 0;
    unsigned int i = 0;
    // Each run of printable registers becomes one block of file positions. With 10-byte lines,
    // stride 1 and registers 0-3 and 8-9 printable, the blocks are positions 0-39 for 0-3 and
    // 40-59 for 8-9.
    for (i = 0; i <= map->max_register; i += unsigned(map->reg_stride)) {
        if (!regmap_printable(map, i)) {
            if (c) {
                c->max = p - 1;
                c->max_reg = i - unsigned(map->reg_stride);
                list_add_tail(&c->list, &map->debugfs_off_cache);
                c = nullptr;
            }
            continue;
        }
        if (!c) {
            c = static_cast<regmap_debugfs_off_cache*>(kzalloc(sizeof(*c), GFP_KERNEL));
            if (!c) {
                // Blocks already queued are dropped too, because a non-empty list would pass for a
                // complete one at the next call.
                regmap_debugfs_free_dump_cache(map);
                return false;
            }
            c->min = p;
            c->base_reg = i;
        }
        p += loff_t(map->debugfs_tot_len);
        if (i + unsigned(map->reg_stride) < i)
            break;
    }
    if (c) {
        c->max = p - 1;
        c->max_reg = i - unsigned(map->reg_stride);
        list_add_tail(&c->list, &map->debugfs_off_cache);
    }
    return true;
}

// The register to start a dump at for file position from, with its line's
// position in *pos.
unsigned int regmap_debugfs_get_dump_start(regmap* map, loff_t from, loff_t* pos)
{
    unsigned int ret = 0;
    *pos = 0;
    mutex_guard guard(&map->cache_lock);
    if (!regmap_build_dump_cache(map))
        return 0;
    for (regmap_debugfs_off_cache& c : list_entries<&regmap_debugfs_off_cache::list>(&map->debugfs_off_cache)) {
        if (from >= c.min && from <= c.max) {
            loff_t reg_offset = (from - c.min) / map->debugfs_tot_len;
            *pos = c.min + reg_offset * map->debugfs_tot_len;
            return c.base_reg + unsigned(reg_offset) * unsigned(map->reg_stride);
        }
        *pos = c.max;
        ret = c.max_reg;
    }
    // Beyond the last block the result is its last register. With a dump of 60 bytes, position 60
    // yields *pos 59; the reader skips that line, finds no next register and returns 0, the end of
    // the file.
    return ret;
}

// The register after reg in a dump, or false at the end.
bool regmap_next_readable_reg(regmap* map, unsigned int reg, unsigned int* next)
{
    // The neighbour is tried first without the lock; the block list is needed just to jump a gap,
    // as from register 3 to 8 when 4-7 are not printable.
    if (regmap_printable(map, reg + unsigned(map->reg_stride))) {
        *next = reg + unsigned(map->reg_stride);
        return true;
    }
    mutex_guard guard(&map->cache_lock);
    for (regmap_debugfs_off_cache& c : list_entries<&regmap_debugfs_off_cache::list>(&map->debugfs_off_cache)) {
        if (reg > c.max_reg)
            continue;
        if (reg < c.base_reg) {
            *next = c.base_reg;
            return true;
        }
    }
    return false;
}

// The whole-map dump jumps to its start register, while a range file walks from its first register
// and counts positions up. Addresses are printed relative to from, so register 0x204 of a range
// starting at 0x200 shows as 4.
ssize_t regmap_read_debugfs(regmap* map, unsigned int from, unsigned int to, char __user* user_buf, size_t count,
                            loff_t* ppos, bool whole_map)
{
    if (*ppos < 0 || !count)
        return -EINVAL;
    if (count > regmap_dump_max)
        count = regmap_dump_max;
    char* buf = static_cast<char*>(kmalloc(count, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;

    regmap_calc_tot_len(map);

    loff_t p = 0;
    unsigned int start_reg = from;
    if (whole_map)
        start_reg = regmap_debugfs_get_dump_start(map, *ppos, &p);

    size_t buf_pos = 0;
    ssize_t ret;
    unsigned int i = start_reg;
    while (i <= to) {
        if (p >= *ppos) {
            // Lines go out whole or not at all, so a count smaller than one line returns 0. The
            // check also leaves room for the terminating null of the value, which the newline then
            // overwrites.
            if (buf_pos + map->debugfs_tot_len > count)
                break;
            snprintf(buf + buf_pos, count - buf_pos, "%.*x: ", int(map->debugfs_reg_len), i - from);
            buf_pos += map->debugfs_reg_len + 2;
            unsigned int val;
            // A failed read prints X characters over the full value width, which keeps the later
            // lines at their computed positions.
            if (regmap_read(map, i, &val) == 0)
                snprintf(buf + buf_pos, count - buf_pos, "%.*x", int(map->debugfs_val_len), val);
            else
                memset(buf + buf_pos, 'X', map->debugfs_val_len);
            buf_pos += map->debugfs_val_len;
            buf[buf_pos++] = '\n';
        }
        p += map->debugfs_tot_len;
        if (!regmap_next_readable_reg(map, i, &i))
            break;
    }

    if (copy_to_user(user_buf, buf, buf_pos)) {
        ret = -EFAULT;
    } else {
        *ppos += loff_t(buf_pos);
        ret = ssize_t(buf_pos);
    }
    kfree(buf);
    return ret;
}

ssize_t regmap_map_read_file(file* f, char __user* user_buf, size_t count, loff_t* ppos)
{
    regmap* map = static_cast<regmap*>(f->private_data);
    return regmap_read_debugfs(map, 0, map->max_register, user_buf, count, ppos, true);
}

constinit const file_operations regmap_map_fops = {
    .open = simple_open,
    .llseek = default_llseek,
    .read = regmap_map_read_file,
};

ssize_t regmap_range_read_file(file* f, char __user* user_buf, size_t count, loff_t* ppos)
{
    regmap_range_node* range = static_cast<regmap_range_node*>(f->private_data);
    return regmap_read_debugfs(range->map, range->range_min, range->range_max, user_buf, count, ppos, false);
}

constinit const file_operations regmap_range_fops = {
    .open = simple_open,
    .llseek = default_llseek,
    .read = regmap_range_read_file,
};

ssize_t regmap_reg_ranges_read_file(file* f, char __user* user_buf, size_t count, loff_t* ppos)
{
    regmap* map = static_cast<regmap*>(f->private_data);
    if (*ppos < 0 || !count)
        return -EINVAL;
    if (count > regmap_dump_max)
        count = regmap_dump_max;
    char* buf = static_cast<char*>(kmalloc(count, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    char* entry = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!entry) {
        kfree(buf);
        return -ENOMEM;
    }

    regmap_calc_tot_len(map);
    loff_t unused;
    // Called for its side effect of building the block list; the results are not needed. The line
    // length is computed first because the registers file later relies on the positions stored in
    // this list.
    regmap_debugfs_get_dump_start(map, *ppos, &unused);

    // The lines of this file have their own widths: positions count them.
    loff_t p = 0;
    size_t buf_pos = 0;
    {
        mutex_guard guard(&map->cache_lock);
        // Line widths vary, so the walk starts at the first block and adds up lengths. After "0-3"
        // and its newline the next line is at position 4.
        for (regmap_debugfs_off_cache& c :
             list_entries<&regmap_debugfs_off_cache::list>(&map->debugfs_off_cache)) {
            size_t entry_len = size_t(snprintf(entry, PAGE_SIZE, "%x-%x\n", c.base_reg, c.max_reg));
            if (p >= *ppos) {
                if (buf_pos + entry_len > count)
                    break;
                memcpy(buf + buf_pos, entry, entry_len);
                buf_pos += entry_len;
            }
            p += loff_t(entry_len);
        }
    }
    kfree(entry);

    ssize_t ret;
    if (copy_to_user(user_buf, buf, buf_pos)) {
        ret = -EFAULT;
    } else {
        *ppos += loff_t(buf_pos);
        ret = ssize_t(buf_pos);
    }
    kfree(buf);
    return ret;
}

constinit const file_operations regmap_reg_ranges_fops = {
    .open = simple_open,
    .llseek = default_llseek,
    .read = regmap_reg_ranges_read_file,
};

// The columns after the address are readable, writeable, volatile and precious. Registers that are
// neither readable nor writeable get no line.
int regmap_access_show(seq_file* s, void*)
{
    regmap* map = static_cast<regmap*>(s->private_);
    int reg_len = int(regmap_calc_reg_len(map->max_register));
    for (unsigned int i = 0; i <= map->max_register; i += unsigned(map->reg_stride)) {
        bool readable = regmap_readable(map, i);
        bool writeable = regmap_writeable(map, i);
        if (readable || writeable)
            seq_printf(s, "%.*x: %c %c %c %c\n", reg_len, i, readable ? 'y' : 'n', writeable ? 'y' : 'n',
                       regmap_volatile(map, i) ? 'y' : 'n', regmap_precious(map, i) ? 'y' : 'n');
        // With max_register 0xffffffff the loop condition would hold for any unsigned value. At
        // stride 4, 0xfffffffc + 4 wraps to 0, and this check ends the loop.
        if (i + unsigned(map->reg_stride) < i)
            break;
    }
    return 0;
}

int regmap_access_open(inode* ino, file* f) { return single_open(f, regmap_access_show, ino->i_private); }

constinit const file_operations regmap_access_fops = {
    .open = regmap_access_open,
    .release = single_release,
    .llseek = seq_lseek,
    .read = seq_read,
};

ssize_t regmap_name_read_file(file* f, char __user* user_buf, size_t count, loff_t* ppos)
{
    regmap* map = static_cast<regmap*>(f->private_data);
    const char* name = "nodev";
    if (map->dev && map->dev->driver)
        name = map->dev->driver->name;
    char* buf = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    int len = snprintf(buf, PAGE_SIZE, "%s\n", name);
    ssize_t ret = simple_read_from_buffer(user_buf, count, ppos, buf, size_t(len));
    kfree(buf);
    return ret;
}

constinit const file_operations regmap_name_fops = {
    .open = simple_open,
    .llseek = default_llseek,
    .read = regmap_name_read_file,
};

ssize_t regmap_read_flag(bool value, char __user* user_buf, size_t count, loff_t* ppos)
{
    char text[2] = {value ? 'Y' : 'N', '\n'};
    return simple_read_from_buffer(user_buf, count, ppos, text, 2);
}

ssize_t regmap_cache_only_read(file* f, char __user* user_buf, size_t count, loff_t* ppos)
{
    return regmap_read_flag(static_cast<regmap*>(f->private_data)->cache_only, user_buf, count, ppos);
}

// Forces one cache mode from debugfs under the map lock: turning it on
// warns and taints the kernel, turning it off warns with off_note. True
// when the mode went from on to off.
bool regmap_debugfs_force(regmap* map, bool* mode, bool new_val, const char* name, const char* off_note)
{
    bool turned_off = false;
    map->lock(map->lock_arg);
    if (new_val && !*mode) {
        dev_warn(map->dev, "debugfs %s=Y forced\n", name);
        add_taint(TAINT_USER, LOCKDEP_STILL_OK);
    } else if (!new_val && *mode) {
        dev_warn(map->dev, "debugfs %s=N forced%s\n", name, off_note);
        turned_off = true;
    }
    *mode = new_val;
    // The caller acts on the result after the unlock, because regcache_sync takes the same lock
    // itself.
    map->unlock(map->lock_arg);
    return turned_off;
}

ssize_t regmap_cache_only_write(file* f, const char __user* user_buf, size_t count, loff_t*)
{
    regmap* map = static_cast<regmap*>(f->private_data);
    bool new_val;
    int err = kstrtobool_from_user(user_buf, count, &new_val);
    if (err)
        return err;
    // Just the change from on to off starts a sync; writing N again does nothing more. A failed
    // sync is logged, yet the write still reports count, since the mode itself has been changed.
    if (regmap_debugfs_force(map, &map->cache_only, new_val, "cache_only", ": syncing cache")) {
        err = regcache_sync(map);
        if (err)
            dev_err(map->dev, "Failed to sync cache %d\n", err);
    }
    return ssize_t(count);
}

constinit const file_operations regmap_cache_only_fops = {
    .open = simple_open,
    .llseek = default_llseek,
    .read = regmap_cache_only_read,
    .write = regmap_cache_only_write,
};

ssize_t regmap_cache_dirty_read(file* f, char __user* user_buf, size_t count, loff_t* ppos)
{
    return regmap_read_flag(static_cast<regmap*>(f->private_data)->cache_dirty, user_buf, count, ppos);
}

constinit const file_operations regmap_cache_dirty_fops = {
    .open = simple_open,
    .llseek = default_llseek,
    .read = regmap_cache_dirty_read,
};

ssize_t regmap_cache_bypass_read(file* f, char __user* user_buf, size_t count, loff_t* ppos)
{
    return regmap_read_flag(static_cast<regmap*>(f->private_data)->cache_bypass, user_buf, count, ppos);
}

ssize_t regmap_cache_bypass_write(file* f, const char __user* user_buf, size_t count, loff_t*)
{
    regmap* map = static_cast<regmap*>(f->private_data);
    bool new_val;
    int err = kstrtobool_from_user(user_buf, count, &new_val);
    if (err)
        return err;
    // The result is not used: leaving bypass mode starts no sync, unlike leaving cache_only.
    regmap_debugfs_force(map, &map->cache_bypass, new_val, "cache_bypass", "");
    return ssize_t(count);
}

constinit const file_operations regmap_cache_bypass_fops = {
    .open = simple_open,
    .llseek = default_llseek,
    .read = regmap_cache_bypass_read,
    .write = regmap_cache_bypass_write,
};

}  // namespace

void regmap_debugfs_init(regmap* map)
{
    if (map->debugfs_disable)
        return;

    if (!regmap_debugfs_root) {
        mutex_guard guard(&regmap_debugfs_early_lock);
        // A map that is already waiting must not be added twice, which would corrupt the list.
        if (list_empty(&map->debugfs_early))
            list_add_tail(&map->debugfs_early, &regmap_debugfs_early_list);
        return;
    }

    INIT_LIST_HEAD(&map->debugfs_off_cache);
    __mutex_init(&map->cache_lock, "&map->cache_lock", nullptr);

    const char* devname = map->dev ? dev_name(map->dev) : "dummy";
    const char* name = devname;
    if (map->name) {
        if (!map->debugfs_name) {
            map->debugfs_name = kasprintf(GFP_KERNEL, "%s-%s", devname, map->name);
            if (!map->debugfs_name)
                return;
        }
        name = map->debugfs_name;
    }
    // Matches a map without device and name; one with the name "foo" is already "dummy-foo". The
    // number makes the directories distinct: dummy0, dummy1 and so on.
    if (!strcmp(name, "dummy")) {
        kfree(map->debugfs_name);
        map->debugfs_name = kasprintf(GFP_KERNEL, "dummy%d", dummy_index);
        if (!map->debugfs_name)
            return;
        name = map->debugfs_name;
        dummy_index++;
    }

    map->debugfs = debugfs_create_dir(name, regmap_debugfs_root);

    debugfs_create_file("name", 0400, map->debugfs, map, &regmap_name_fops);
    debugfs_create_file("range", 0400, map->debugfs, map, &regmap_reg_ranges_fops);
    // With max_register 0 these files would cover register 0 alone, so they are made just when it
    // is readable.
    if (map->max_register || regmap_readable(map, 0)) {
        debugfs_create_file("registers", 0400, map->debugfs, map, &regmap_map_fops);
        debugfs_create_file("access", 0400, map->debugfs, map, &regmap_access_fops);
    }
    if (map->cache_type) {
        debugfs_create_file("cache_only", 0600, map->debugfs, map, &regmap_cache_only_fops);
        debugfs_create_file("cache_dirty", 0400, map->debugfs, map, &regmap_cache_dirty_fops);
        debugfs_create_file("cache_bypass", 0600, map->debugfs, map, &regmap_cache_bypass_fops);
    }
    // The private data of these files is the range node, not the map; regmap_range_read_file gets
    // the map from it.
    for (rb_node* n = rb_first(&map->range_tree); n; n = rb_next(n)) {
        regmap_range_node* range = rb_entry(n, regmap_range_node, node);
        if (range->name)
            debugfs_create_file(range->name, 0400, map->debugfs, range, &regmap_range_fops);
    }
    if (map->cache_ops && map->cache_ops->debugfs_init)
        map->cache_ops->debugfs_init(map);
}

void regmap_debugfs_exit(regmap* map)
{
    if (map->debugfs) {
        // The files go first, since a read through them could use the block list or build it anew
        // after it was freed.
        debugfs_remove(map->debugfs);
        {
            mutex_guard guard(&map->cache_lock);
            regmap_debugfs_free_dump_cache(map);
        }
        kfree(map->debugfs_name);
        map->debugfs_name = nullptr;
        map->debugfs = nullptr;
    } else {
        // Without a directory the map may still be waiting on the early list and has to leave it,
        // or the initcall would later touch a map that is gone.
        mutex_guard guard(&regmap_debugfs_early_lock);
        if (!list_empty(&map->debugfs_early))
            list_del_init(&map->debugfs_early);
    }
}

void regmap_debugfs_initcall()
{
    // The root has to be set before the loop. With a null root regmap_debugfs_init would try to
    // take regmap_debugfs_early_lock, which is held here, instead of creating the directory.
    regmap_debugfs_root = debugfs_create_dir("regmap", nullptr);
    mutex_guard guard(&regmap_debugfs_early_lock);
    while (!list_empty(&regmap_debugfs_early_list)) {
        regmap* map = list_first_entry(&regmap_debugfs_early_list, regmap, debugfs_early);
        // Unlinking is what moves the loop forward, and the reinitialised node lets
        // regmap_debugfs_exit see that the map is not queued.
        list_del_init(&map->debugfs_early);
        regmap_debugfs_init(map);
    }
}

int regmap_initcall()
{
    regmap_debugfs_initcall();
    return 0;
}

// Maps can be created before this boot stage runs, which is why the early list exists.
postcore_initcall(regmap_initcall);

}  // namespace orvek
