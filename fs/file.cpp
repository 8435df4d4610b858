// Descriptor tables: allocation of numbers over the two-level bitmap,
// growing a table under RCU, installation, lookups with and without a
// reference, dup/dup2/dup3, close-on-exec, close_range, and the copy at fork.
#include <orvek/bitmap.h>
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/find.h>
#include <orvek/fs.h>
#include <orvek/net.h>
#include <orvek/gfp.h>
#include <orvek/irqflags.h>
#include <orvek/nospec.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/resource.h>
#include <orvek/sched/signal.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>
#include <orvek/wait.h>
#include <orvek/arch/ptrace.h>

namespace orvek {

files_struct init_files = {
    .count = {1},
    .resize_in_progress = false,
    .resize_wait = __WAIT_QUEUE_HEAD_INITIALIZER(init_files.resize_wait),
    .fdt = &init_files.fdtab,
    .fdtab =
        {
            .max_fds = NR_OPEN_DEFAULT,
            .fd = &init_files.fd_array[0],
            .close_on_exec = init_files.close_on_exec_init,
            .open_fds = init_files.open_fds_init,
            .full_fds_bits = init_files.full_fds_bits_init,
            .rcu = {},
        },
    .next_fd = 0,
    .close_on_exec_init = {},
    .open_fds_init = {},
    .full_fds_bits_init = {},
    .fd_array = {},
};

kmem_cache* files_cachep;

namespace {

// Words of the full-word bitmap for a table of nr slots, in bytes.
unsigned bitbit_size(unsigned nr) { return BITS_TO_LONGS(nr / BITS_PER_LONG) * sizeof(unsigned long); }

unsigned long nofile_limit() { return current->signal->rlimits[RLIMIT_NOFILE_INDEX][0]; }

void __free_fdtable(fdtable* fdt)
{
    kvfree(fdt->fd);
    kvfree(fdt->open_fds);
    kfree(fdt);
}

void free_fdtable_rcu(rcu_callback* rcu) { __free_fdtable(container_of(rcu, fdtable, rcu)); }

// The first cpy bytes of a bitmap copied and the set bytes after them
// cleared. Table sizes are whole words of bits, so both are whole words and
// the words are moved in line (a fork's table is a word or a few of them);
// other sizes go through memcpy and memset.
inline void copy_bitmap_bytes(unsigned long* dst, const unsigned long* src, unsigned cpy, unsigned set)
{
    if (likely((cpy | set) % sizeof(unsigned long) == 0)) {
        const unsigned copied = cpy / sizeof(unsigned long);
        const unsigned end = copied + set / sizeof(unsigned long);
        for (unsigned i = 0; i < copied; i++)
            dst[i] = src[i];
        for (unsigned i = copied; i < end; i++)
            dst[i] = 0;
        return;
    }
    memcpy(dst, src, cpy);
    memset(reinterpret_cast<char*>(dst) + cpy, 0, set);
}

// Copies the bitmaps of the first count slots and clears the rest; a word
// of the full-word bitmap partly beyond count keeps only its own bits.
void copy_fd_bitmaps(fdtable* nfdt, const fdtable* ofdt, unsigned count)
{
    unsigned cpy = count / 8;
    unsigned set = (nfdt->max_fds - count) / 8;
    copy_bitmap_bytes(nfdt->open_fds, ofdt->open_fds, cpy, set);
    copy_bitmap_bytes(nfdt->close_on_exec, ofdt->close_on_exec, cpy, set);

    cpy = bitbit_size(count);
    set = bitbit_size(nfdt->max_fds) - cpy;
    copy_bitmap_bytes(nfdt->full_fds_bits, ofdt->full_fds_bits, cpy, set);
    const unsigned words = count / BITS_PER_LONG;
    if (words % BITS_PER_LONG)
        nfdt->full_fds_bits[words / BITS_PER_LONG] &= (1ul << (words % BITS_PER_LONG)) - 1;
}

void copy_fdtable(fdtable* nfdt, const fdtable* ofdt)
{
    BUG_ON(nfdt->max_fds < ofdt->max_fds);
    const unsigned cpy = ofdt->max_fds * sizeof(file*);
    const unsigned set = (nfdt->max_fds - ofdt->max_fds) * sizeof(file*);
    memcpy(nfdt->fd, ofdt->fd, cpy);
    memset(reinterpret_cast<char*>(nfdt->fd) + cpy, 0, set);
    copy_fd_bitmaps(nfdt, ofdt, ofdt->max_fds);
}

// A table for at least wanted slots. Below 256 a table has 256 slots, above
// it the next power of two, so that repeated growth is logarithmic; never
// more than "nr_open" allows.
fdtable* alloc_fdtable(unsigned wanted)
{
    const unsigned nr_open_slots = sysctl_nr_open & ~(BITS_PER_LONG - 1);
    unsigned nr;
    if (wanted <= 255) {
        nr = sysctl_nr_open > 255 ? 256 : nr_open_slots;
    } else {
        nr = 256;
        while (nr < wanted && nr < 0x80000000u)
            nr <<= 1;
        if (nr > sysctl_nr_open)
            nr = nr_open_slots;
    }
    if (nr < wanted || nr >= 0x20000000u)
        return ERR_PTR<fdtable>(-EMFILE);

    auto* fdt = static_cast<fdtable*>(kmalloc(sizeof(fdtable), GFP_KERNEL_ACCOUNT));
    if (!fdt)
        return ERR_PTR<fdtable>(-ENOMEM);
    fdt->max_fds = nr;
    fdt->fd = static_cast<file**>(kvmalloc(nr * sizeof(file*), GFP_KERNEL_ACCOUNT));
    if (!fdt->fd) {
        kfree(fdt);
        return ERR_PTR<fdtable>(-ENOMEM);
    }
    unsigned bytes = 2 * nr / 8 + bitbit_size(nr);
    if (bytes < 32)
        bytes = 32;
    auto* bits = static_cast<char*>(kvmalloc(bytes, GFP_KERNEL_ACCOUNT));
    if (!bits) {
        kvfree(fdt->fd);
        kfree(fdt);
        return ERR_PTR<fdtable>(-ENOMEM);
    }
    fdt->open_fds = reinterpret_cast<unsigned long*>(bits);
    bits += nr / 8;
    fdt->close_on_exec = reinterpret_cast<unsigned long*>(bits);
    bits += nr / 8;
    fdt->full_fds_bits = reinterpret_cast<unsigned long*>(bits);
    return fdt;
}

// Replaces the table by one that holds descriptor nr: 1 or an error. The
// caller has set resize_in_progress.
int expand_fdtable(files_struct* files, unsigned nr)
{
    fdtable* new_fdt = alloc_fdtable(nr + 1);
    // Installers of a shared table that looked before resize_in_progress
    // was set must be done with the old table before it is copied.
    if (atomic_read(&files->count) > 1)
        synchronize_rcu();
    if (IS_ERR(new_fdt))
        return int(PTR_ERR(new_fdt));
    fdtable* cur = files_fdtable(files);
    BUG_ON(new_fdt->max_fds < cur->max_fds);
    copy_fdtable(new_fdt, cur);
    rcu_assign_pointer(files->fdt, new_fdt);
    if (cur != &files->fdtab)
        call_rcu(&cur->rcu, free_fdtable_rcu);
    return 1;
}

void __set_close_on_exec(unsigned fd, fdtable* fdt) { __set_bit(fd, fdt->close_on_exec); }
void __clear_close_on_exec(unsigned fd, fdtable* fdt)
{
    if (test_bit(fd, fdt->close_on_exec))
        __clear_bit(fd, fdt->close_on_exec);
}

void __set_open_fd(unsigned fd, fdtable* fdt)
{
    __set_bit(fd, fdt->open_fds);
    const unsigned word = fd / BITS_PER_LONG;
    if (!~fdt->open_fds[word])
        __set_bit(word, fdt->full_fds_bits);
}

void __clear_open_fd(unsigned fd, fdtable* fdt)
{
    __clear_bit(fd, fdt->open_fds);
    __clear_bit(fd / BITS_PER_LONG, fdt->full_fds_bits);
}

bool fd_is_open(unsigned fd, const fdtable* fdt) { return test_bit(fd, fdt->open_fds); }

void __put_unused_fd(files_struct* files, unsigned fd)
{
    __clear_open_fd(fd, files_fdtable(files));
    if (fd < files->next_fd)
        files->next_fd = fd;
}

// The lowest free number at or after start, or max_fds: the full-word
// bitmap skips 32 taken numbers per bit.
unsigned find_next_fd(fdtable* fdt, unsigned start)
{
    const unsigned maxfd = fdt->max_fds;
    const unsigned maxbit = maxfd / BITS_PER_LONG;
    unsigned bitbit = unsigned(find_next_zero_bit(fdt->full_fds_bits, maxbit, start / BITS_PER_LONG)) *
                      BITS_PER_LONG;
    if (bitbit >= maxfd)
        return maxfd;
    if (bitbit > start)
        start = bitbit;
    return unsigned(find_next_zero_bit(fdt->open_fds, maxfd, start));
}

// A referenced file at fd, unless its mode has a bit of mask; the caller
// holds rcu_read_lock. A file whose count is already 0 is being torn down
// and is not taken; a slot or table that changed meanwhile is read again.
file* __fget_files_rcu(files_struct* files, unsigned fd, unsigned mask)
{
    for (;;) {
        fdtable* fdt = rcu_dereference_raw(files->fdt);
        if (fd >= fdt->max_fds)
            return nullptr;
        file** fdentry = fdt->fd + fd;
        file* f = rcu_dereference_raw(*fdentry);
        if (!f)
            return nullptr;
        if (f->f_mode & mask)
            return nullptr;
        if (unlikely(!get_file_rcu(f)))
            continue;
        if (unlikely(f != rcu_dereference_raw(*fdentry)) || unlikely(rcu_dereference_raw(files->fdt) != fdt)) {
            fput(f);
            continue;
        }
        return f;
    }
}

file* __fget_files(files_struct* files, unsigned fd, unsigned mask)
{
    rcu_read_guard rcu;
    return __fget_files_rcu(files, fd, mask);
}

file* __fget(unsigned fd, unsigned mask) { return __fget_files(current->files, fd, mask); }

// With an unshared table no other task can close fd while the caller runs,
// so the file is handed out without a reference.
unsigned long __fget_light(unsigned fd, unsigned mask)
{
    files_struct* files = current->files;
    if (atomic_read(&files->count) == 1) {
        file* f = files_lookup_fd_raw(files, fd);
        if (!f || unlikely(f->f_mode & mask))
            return 0;
        return reinterpret_cast<unsigned long>(f);
    }
    file* f = __fget_files(files, fd, mask);
    if (!f)
        return 0;
    return FDPUT_FPUT | reinterpret_cast<unsigned long>(f);
}

// Puts f at fd (its slot resized already), closing what was there.
int do_dup2(files_struct* files, file* f, unsigned fd, unsigned flags)
{
    fdtable* fdt = files_fdtable(files);
    file* tofree = fdt->fd[fd];
    // A number another task reserved and has not installed yet is not ours
    // to take.
    if (!tofree && fd_is_open(fd, fdt))
        return -EBUSY;
    get_file(f);
    rcu_assign_pointer(fdt->fd[fd], f);
    __set_open_fd(fd, fdt);
    if (flags & O_CLOEXEC)
        __set_close_on_exec(fd, fdt);
    else
        __clear_close_on_exec(fd, fdt);
    if (tofree)
        filp_close(tofree, files);
    return int(fd);
}

// The size of a copy of fdt: its highest open descriptor + 1 rounded up to
// 32; with a hole that covers that descriptor, the highest one below the
// hole counts instead.
unsigned sane_fdtable_size(fdtable* fdt, const fd_range* hole)
{
    const unsigned max = fdt->max_fds;
    unsigned last = unsigned(find_last_bit(fdt->open_fds, max));
    if (last != max && hole && last >= hole->from && last <= hole->to) {
        const unsigned below = unsigned(find_last_bit(fdt->open_fds, hole->from));
        last = below == hole->from ? max : below;
    }
    if (last == max)
        return NR_OPEN_DEFAULT;
    return (last + BITS_PER_LONG) & ~(BITS_PER_LONG - 1);
}

// Closes every open descriptor of a table nobody else uses; the table
// itself stays.
fdtable* close_files(files_struct* files)
{
    fdtable* fdt = rcu_dereference_raw(files->fdt);
    unsigned i = 0;
    for (unsigned j = 0;; j++) {
        i = j * BITS_PER_LONG;
        if (i >= fdt->max_fds)
            break;
        for (unsigned long set = fdt->open_fds[j]; set; i++, set >>= 1) {
            if (!(set & 1))
                continue;
            file* f = fdt->fd[i];
            fdt->fd[i] = nullptr;
            if (f) {
                filp_close(f, files);
                cond_resched();
            }
        }
    }
    return fdt;
}

void __range_cloexec(files_struct* files, unsigned fd, unsigned max_fd)
{
    fdtable* fdt = files_fdtable(files);
    if (max_fd >= fdt->max_fds)
        max_fd = fdt->max_fds - 1;
    if (fd <= max_fd)
        bitmap_set(fdt->close_on_exec, fd, max_fd - fd + 1);
}

void __range_close(files_struct* files, unsigned fd, unsigned max_fd)
{
    const unsigned n = files_fdtable(files)->max_fds;
    if (max_fd >= n)
        max_fd = n - 1;
    for (; fd <= max_fd; fd++) {
        file* f = pick_file(files, fd);
        if (f)
            filp_close(f, files);
        cond_resched();
    }
}

long sys_arg_dup(unsigned fildes)
{
    file* f = fget_raw(fildes);
    if (!f)
        return -EBADF;
    int ret = get_unused_fd_flags(0);
    if (ret >= 0)
        fd_install(unsigned(ret), f);
    else
        fput(f);
    return ret;
}

}  // namespace

int expand_files(files_struct* files, unsigned nr)
{
    int expanded = 0;
    for (;;) {
        fdtable* fdt = files_fdtable(files);
        if (nr < fdt->max_fds)
            return expanded;
        if (nr >= sysctl_nr_open)
            return -EMFILE;
        if (!files->resize_in_progress)
            break;
        wait_event(files->resize_wait, !files->resize_in_progress);
        expanded = 1;
    }
    files->resize_in_progress = true;
    const int ret = expand_fdtable(files, nr);
    files->resize_in_progress = false;
    wake_up_all(&files->resize_wait);
    return ret;
}

files_struct* dup_fd(files_struct* oldf, fd_range* hole)
{
    auto* newf = static_cast<files_struct*>(kmem_cache_alloc(files_cachep, GFP_KERNEL));
    if (!newf)
        return ERR_PTR<files_struct>(-ENOMEM);
    atomic_set(&newf->count, 1);
    newf->resize_in_progress = false;
    init_waitqueue_head(&newf->resize_wait);
    newf->next_fd = 0;
    fdtable* new_fdt = &newf->fdtab;
    new_fdt->max_fds = NR_OPEN_DEFAULT;
    new_fdt->close_on_exec = newf->close_on_exec_init;
    new_fdt->open_fds = newf->open_fds_init;
    new_fdt->full_fds_bits = newf->full_fds_bits_init;
    new_fdt->fd = &newf->fd_array[0];

    fdtable* old_fdt = files_fdtable(oldf);
    unsigned open_files = sane_fdtable_size(old_fdt, hole);
    // The allocation may sleep while the old table grows: size it again.
    while (unlikely(open_files > new_fdt->max_fds)) {
        if (new_fdt != &newf->fdtab)
            __free_fdtable(new_fdt);
        new_fdt = alloc_fdtable(open_files);
        if (IS_ERR(new_fdt)) {
            const long err = PTR_ERR(new_fdt);
            kmem_cache_free(files_cachep, newf);
            return ERR_PTR<files_struct>(err);
        }
        old_fdt = files_fdtable(oldf);
        open_files = sane_fdtable_size(old_fdt, hole);
    }

    copy_fd_bitmaps(new_fdt, old_fdt, open_files);
    // The two slot arrays and the copied bitmap are held in locals: the
    // stores to the new slots and the reference counts' atomic updates
    // would otherwise make each slot reload them from the tables.
    file* const* const src = old_fdt->fd;
    file** const dst = new_fdt->fd;
    // Only the slots whose open bit is set are read. A filled slot always
    // has its bit set: a file is installed only at a number alloc_fd
    // reserved (fd_install) or with its bit set at once (do_dup2), and a bit
    // is cleared only once its slot is empty (pick_file, the close-on-exec
    // sweep) or for a number that was never installed (put_unused_fd). So
    // every other slot is empty and the new table's are cleared in one go.
    memset(dst, 0, new_fdt->max_fds * sizeof(file*));
    // The open bits are taken a word at a time into a register, the lowest
    // set one found and removed each time: clearing slot i's bit below
    // leaves the bits of the later slots of the word as they were read.
    const unsigned long* const open = new_fdt->open_fds;
    for (unsigned base = 0; base < open_files; base += BITS_PER_LONG) {
        for (unsigned long bits = open[base / BITS_PER_LONG]; bits; bits &= bits - 1) {
            const unsigned i = base + unsigned(__builtin_ctzl(bits));
            file* f = src[i];
            if (f) {
                get_file(f);
                dst[i] = f;
            } else {
                // A number reserved in the parent and not installed is free
                // here.
                __clear_open_fd(i, new_fdt);
            }
        }
    }
    rcu_assign_pointer(newf->fdt, new_fdt);
    return newf;
}

void put_files_struct(files_struct* files)
{
    if (!atomic_dec_and_test(&files->count))
        return;
    fdtable* fdt = close_files(files);
    if (fdt != &files->fdtab)
        __free_fdtable(fdt);
    if (files != &init_files)
        kmem_cache_free(files_cachep, files);
}

void exit_files(task_struct* tsk)
{
    files_struct* files = tsk->files;
    if (!files)
        return;
    {
        irq_save_guard irq;
        tsk->files = nullptr;
    }
    put_files_struct(files);
}

void do_close_on_exec(files_struct* files)
{
    for (unsigned i = 0;; i++) {
        fdtable* fdt = files_fdtable(files);
        unsigned fd = i * BITS_PER_LONG;
        if (fd >= fdt->max_fds)
            break;
        unsigned long set = fdt->close_on_exec[i];
        if (!set)
            continue;
        fdt->close_on_exec[i] = 0;
        for (; set; fd++, set >>= 1) {
            if (!(set & 1))
                continue;
            // A close may sleep while the table grows: read it again.
            fdt = files_fdtable(files);
            file* f = fdt->fd[fd];
            if (!f)
                continue;
            rcu_assign_pointer(fdt->fd[fd], static_cast<file*>(nullptr));
            __put_unused_fd(files, fd);
            filp_close(f, files);
            cond_resched();
        }
    }
}

int alloc_fd(unsigned start, unsigned end, unsigned flags)
{
    files_struct* files = current->files;
    for (;;) {
        fdtable* fdt = files_fdtable(files);
        unsigned fd = start > files->next_fd ? start : files->next_fd;
        if (fd < fdt->max_fds)
            fd = find_next_fd(fdt, fd);
        if (fd >= end)
            return -EMFILE;
        const int grown = expand_files(files, fd);
        if (grown < 0)
            return grown;
        if (grown)
            continue;
        // A search from above the hint says nothing about the numbers below.
        if (start <= files->next_fd)
            files->next_fd = fd + 1;
        __set_open_fd(fd, fdt);
        if (flags & O_CLOEXEC)
            __set_close_on_exec(fd, fdt);
        else
            __clear_close_on_exec(fd, fdt);
        if (unlikely(fdt->fd[fd] != nullptr)) {
            pr_warn("alloc_fd: slot %d not NULL!\n", int(fd));
            rcu_assign_pointer(fdt->fd[fd], static_cast<file*>(nullptr));
        }
        return int(fd);
    }
}

int get_unused_fd_flags(unsigned flags)
{
    const unsigned long limit = nofile_limit();
    return alloc_fd(0, limit > 0xffffffffu ? 0xffffffffu : unsigned(limit), flags);
}

void put_unused_fd(unsigned fd) { __put_unused_fd(current->files, fd); }

void fd_install(unsigned fd, file* f)
{
    files_struct* files = current->files;
    fdtable* fdt = files_fdtable(files);
    BUG_ON(fdt->fd[fd] != nullptr);
    rcu_assign_pointer(fdt->fd[fd], f);
}

file* pick_file(files_struct* files, unsigned fd)
{
    fdtable* fdt = files_fdtable(files);
    if (fd >= fdt->max_fds)
        return nullptr;
    fd = unsigned(array_index_nospec(fd, fdt->max_fds));
    file* f = fdt->fd[fd];
    if (f) {
        rcu_assign_pointer(fdt->fd[fd], static_cast<file*>(nullptr));
        __put_unused_fd(files, fd);
    }
    return f;
}

int close_fd(unsigned fd)
{
    files_struct* files = current->files;
    if (!files)
        return -EBADF;
    file* f = pick_file(files, fd);
    if (!f)
        return -EBADF;
    return filp_close(f, files);
}

file* close_fd_get_file(unsigned fd)
{
    files_struct* files = current->files;
    return files ? pick_file(files, fd) : nullptr;
}

file* fget(unsigned fd) { return __fget(fd, FMODE_PATH); }
file* fget_raw(unsigned fd) { return __fget(fd, 0); }

file* fget_task(task_struct* task, unsigned fd)
{
    irq_save_guard irq;
    files_struct* files = task->files;
    return files ? __fget_files(files, fd, 0) : nullptr;
}

unsigned long __fdget(unsigned fd) { return __fget_light(fd, FMODE_PATH); }
unsigned long __fdget_raw(unsigned fd) { return __fget_light(fd, 0); }

namespace {

// Takes the position lock of the file in v and marks the word for its
// release.
__noinline unsigned long fdget_pos_lock(unsigned long v)
{
    mutex_lock(&reinterpret_cast<file*>(v & ~3ul)->f_pos_lock);
    return v | FDPUT_POS_UNLOCK;
}

// A table shared with other tasks: the file with its own reference.
__noinline unsigned long fdget_pos_shared(unsigned fd)
{
    unsigned long v = __fget_light(fd, FMODE_PATH);
    file* f = reinterpret_cast<file*>(v & ~3ul);
    return f && file_needs_f_pos_lock(f) ? fdget_pos_lock(v) : v;
}

}  // namespace

// The unshared table's lookup of __fget_light, with no frame: the shared
// table and the position lock are out of line.
unsigned long __fdget_pos(unsigned fd)
{
    files_struct* files = current->files;
    if (unlikely(atomic_read(&files->count) != 1))
        return fdget_pos_shared(fd);
    file* f = files_lookup_fd_raw(files, fd);
    if (!f || unlikely(f->f_mode & FMODE_PATH))
        return 0;
    unsigned long v = reinterpret_cast<unsigned long>(f);
    if (unlikely(file_needs_f_pos_lock(f)))
        return fdget_pos_lock(v);
    return v;
}

void __f_unlock_pos(file* f) { mutex_unlock(&f->f_pos_lock); }

file* task_lookup_fd_rcu(task_struct* task, unsigned fd)
{
    irq_save_guard irq;
    files_struct* files = task->files;
    return files ? files_lookup_fd_raw(files, fd) : nullptr;
}

file* task_lookup_next_fd_rcu(task_struct* task, unsigned* ret_fd)
{
    unsigned fd = *ret_fd;
    file* f = nullptr;
    irq_save_guard irq;
    files_struct* files = task->files;
    if (files) {
        for (; fd < files_fdtable(files)->max_fds; fd++) {
            f = files_lookup_fd_raw(files, fd);
            if (f)
                break;
        }
    }
    *ret_fd = fd;
    return f;
}

int iterate_fd(files_struct* files, unsigned n, int (*f)(const void* p, file* fl, unsigned fd), const void* p)
{
    if (!files)
        return 0;
    // The callback may sleep and the table grow meanwhile: read it afresh.
    for (; n < files_fdtable(files)->max_fds; n++) {
        file* fl = files_fdtable(files)->fd[n];
        if (!fl)
            continue;
        const int res = f(p, fl, n);
        if (res)
            return res;
    }
    return 0;
}

void set_close_on_exec(unsigned fd, int flag)
{
    fdtable* fdt = files_fdtable(current->files);
    if (fd >= fdt->max_fds)
        return;
    if (flag)
        __set_close_on_exec(fd, fdt);
    else
        __clear_close_on_exec(fd, fdt);
}

bool get_close_on_exec(unsigned fd)
{
    fdtable* fdt = files_fdtable(current->files);
    return fd < fdt->max_fds && test_bit(fd, fdt->close_on_exec);
}

int f_dupfd(unsigned from, file* f, unsigned flags)
{
    const unsigned long limit = nofile_limit();
    if (from >= limit)
        return -EINVAL;
    const int fd = alloc_fd(from, limit > 0xffffffffu ? 0xffffffffu : unsigned(limit), flags);
    if (fd >= 0)
        fd_install(unsigned(fd), get_file(f));
    return fd;
}

int replace_fd(unsigned fd, file* f, unsigned flags)
{
    if (!f)
        return close_fd(fd);
    if (fd >= nofile_limit())
        return -EBADF;
    files_struct* files = current->files;
    const int err = expand_files(files, fd);
    if (unlikely(err < 0))
        return err;
    return do_dup2(files, f, fd, flags);
}

int __receive_fd(file* f, int __user* ufd, unsigned o_flags)
{
    const int new_fd = get_unused_fd_flags(o_flags);
    if (new_fd < 0)
        return new_fd;
    if (ufd && put_user(new_fd, ufd)) {
        put_unused_fd(unsigned(new_fd));
        return -EFAULT;
    }
    __receive_sock(f);
    fd_install(unsigned(new_fd), get_file(f));
    return new_fd;
}

int receive_fd(file* f, int __user* ufd, unsigned o_flags) { return __receive_fd(f, ufd, o_flags); }

int __close_range(unsigned fd, unsigned max_fd, unsigned flags)
{
    if (flags & ~(CLOSE_RANGE_UNSHARE | CLOSE_RANGE_CLOEXEC))
        return -EINVAL;
    if (fd > max_fd)
        return -EINVAL;
    task_struct* me = current;
    files_struct* cur_fds = me->files;
    files_struct* fds = nullptr;
    if ((flags & CLOSE_RANGE_UNSHARE) && atomic_read(&cur_fds->count) > 1) {
        fd_range range = {fd, max_fd};
        // Marking close-on-exec needs every descriptor in the copy.
        fds = dup_fd(cur_fds, (flags & CLOSE_RANGE_CLOEXEC) ? nullptr : &range);
        if (IS_ERR(fds))
            return int(PTR_ERR(fds));
        // Work on the private copy; the shared table is left alone.
        files_struct* t = cur_fds;
        cur_fds = fds;
        fds = t;
    }
    if (flags & CLOSE_RANGE_CLOEXEC)
        __range_cloexec(cur_fds, fd, max_fd);
    else
        __range_close(cur_fds, fd, max_fd);
    if (fds) {
        {
            irq_save_guard irq;
            me->files = cur_fds;
        }
        put_files_struct(fds);
    }
    return 0;
}

int ksys_dup3(unsigned oldfd, unsigned newfd, int flags)
{
    if (unsigned(flags) & ~O_CLOEXEC)
        return -EINVAL;
    if (unlikely(oldfd == newfd))
        return -EINVAL;
    if (newfd >= nofile_limit())
        return -EBADF;
    files_struct* files = current->files;
    const int err = expand_files(files, newfd);
    file* f = files_lookup_fd_raw(files, oldfd);
    if (unlikely(!f))
        return -EBADF;
    if (unlikely(err < 0))
        return err == -EMFILE ? -EBADF : err;
    return do_dup2(files, f, newfd, unsigned(flags));
}

long sys_dup(pt_regs* regs) { return sys_arg_dup(unsigned(syscall_arg(regs, 0))); }

long sys_dup2(pt_regs* regs)
{
    const unsigned oldfd = unsigned(syscall_arg(regs, 0));
    const unsigned newfd = unsigned(syscall_arg(regs, 1));
    if (unlikely(oldfd == newfd)) {
        rcu_read_guard rcu;
        return files_lookup_fd_raw(current->files, oldfd) ? long(oldfd) : -EBADF;
    }
    return ksys_dup3(oldfd, newfd, 0);
}

long sys_dup3(pt_regs* regs)
{
    return ksys_dup3(unsigned(syscall_arg(regs, 0)), unsigned(syscall_arg(regs, 1)), int(syscall_arg(regs, 2)));
}

long sys_close_range(pt_regs* regs)
{
    return __close_range(unsigned(syscall_arg(regs, 0)), unsigned(syscall_arg(regs, 1)),
                         unsigned(syscall_arg(regs, 2)));
}

}  // namespace orvek
