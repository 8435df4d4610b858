// select and poll: registering on the polled files' wait queues through the
// poll table, scanning the descriptors, sleeping until a wake-up or the end
// time, and writing back the results and the time left.
//
// Registrations are made during the first scan only, and scanning stops
// registering as soon as one descriptor is ready: a ready call never sleeps.
// Every registration holds a file reference until poll_freewait.
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/busy_poll.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/gfp.h>
#include <orvek/hrtimer.h>
#include <orvek/page_alloc.h>
#include <orvek/poll.h>
#include <orvek/restart_block.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

// The personality bit that keeps the user's timeout untouched.
constexpr unsigned STICKY_TIMEOUTS = 0x4000000;

// The longest timer slack select and poll add on their own.
constexpr u64 MAX_SLACK = 100 * NSEC_PER_MSEC;

// Sockets are busy-polled while the net.core "busy_poll" time is set.
__poll_t poll_busy_flag() { return net_busy_loop_on() ? POLL_BUSY_LOOP : 0; }

// After a scan that found nothing but busy-pollable files: whether to scan
// again at once rather than sleep. The first time notes the start; then
// until the "busy_poll" time has passed since it.
bool poll_busy_again(bool can_busy_loop, unsigned long* busy_start)
{
    // A task that ought to yield the CPU stops spinning here, and the caller goes on to sleep
    // instead.
    if (!can_busy_loop || test_tsk_need_resched(current))
        return false;
    // Zero stands for "not started yet", so both callers must set busy_start to 0 before their
    // first scan and keep it across scans.
    if (!*busy_start) {
        *busy_start = busy_loop_current_time();
        return true;
    }
    return !busy_loop_timeout(*busy_start);
}

// The user layout in which a timeout was passed, and so the one the time left is written back in.
// get_user_poll_timeout reads everything but PT_TIMESPEC as the old 32-bit timespec, so PT_TIMEVAL
// must not go through it; kern_select reads that form itself.
enum poll_time_type { PT_TIMEVAL, PT_OLD_TIMESPEC, PT_TIMESPEC };

// The result is normalized, with the nanoseconds brought into 0..999999999 and the sign carried by
// the seconds alone. 5.2 s - 3.7 s starts as {2, -500000000} and becomes {1, 500000000}; 0.2 s
// less than nothing becomes {-1, 800000000}. This is why callers test only tv_sec < 0.
timespec64 timespec64_sub(timespec64 a, timespec64 b)
{
    timespec64 r;
    set_normalized_timespec64(&r, a.tv_sec - b.tv_sec, s64(a.tv_nsec) - b.tv_nsec);
    return r;
}

// An all-zero end time is the mark for "scan once, never sleep" that poll_select_set_timeout
// stores; it is not a point in time.
bool timespec64_is_zero(const timespec64* ts) { return !ts->tv_sec && !ts->tv_nsec; }

// Hands out the inline entries first, then entries from whole pages that are chained newest first.
// When no page can be had, the failure is kept in p->error, because __pollwait has no return value
// to pass it through; the scan loops look at it before they sleep.
poll_wait_entry* poll_get_entry(poll_wait_set* p)
{
    if (p->inline_used < N_INLINE_POLL_ENTRIES)
        return &p->inline_entries[p->inline_used++];
    poll_wait_page* table = p->first_page;
    // The newest page is the only one with free room: a page is added once the one before it is
    // full, so older pages need no search.
    if (!table || table->entry == table->entries + POLL_WAIT_PAGE_ENTRIES) {
        auto* fresh = reinterpret_cast<poll_wait_page*>(__get_free_pages(GFP_KERNEL, 0));
        if (!fresh) {
            p->error = -ENOMEM;
            return nullptr;
        }
        fresh->entry = fresh->entries;
        fresh->next = table;
        p->first_page = fresh;
        table = fresh;
    }
    // entry points at the next unused slot, one past the last one in use; poll_freewait relies on
    // this to walk back.
    return table->entry++;
}

// The entry leaves the queue before the file reference goes. The other way round, the last
// reference could take the queue head away while the entry is still linked to it.
void free_poll_entry(poll_wait_entry* entry)
{
    remove_wait_queue(entry->wait_address, &entry->wait);
    fput(entry->filp);
}

// Sleeps until a wake-up or the absolute end time; 0 once the end time has
// passed.
int poll_schedule_timeout(poll_wait_set* pwq, long state, ktime_t* expires, u64 slack)
{
    // This value stays when a wake-up has already set the mark. It is not 0, so the caller scans
    // again and does not take it for the end of the time.
    int rc = -EINTR;
    // The state is set before the mark is read. pollwake sets the mark and then wakes, so a
    // wake-up is either seen in the test below or puts the task back to running, and the sleep
    // returns at once.
    set_current_state(state);
    if (!smp_load_acquire(&pwq->triggered))
        rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
    __set_current_state(TASK_RUNNING);
    // A wake-up between the next scan and the next sleep must not be lost:
    // clear the mark before scanning again.
    smp_store_mb(pwq->triggered, 0);
    return rc;
}

// The remaining time of the call written back in its form. With a skipped or
// failed write an interrupted call cannot restart with a stale timeout.
int poll_select_finish(timespec64* end_time, void __user* p, poll_time_type pt_type, int ret)
{
    // With -ERESTARTNOHAND a signal is pending and its handler has to run under the mask the call
    // installed; in every other case the caller's mask comes back here. Each path that has set a
    // temporary mask must therefore end in this function.
    if (ret == -ERESTARTNOHAND)
        WARN_ON(!signal_pending(current));  // the temporary mask stays for the handler
    else
        restore_saved_sigmask();
    // Without a timeout record there is nothing that could go stale, so a restart code passes
    // through unchanged.
    if (!p)
        return ret;
    if (!(current->personality & STICKY_TIMEOUTS)) {
        // A zero timeout has no time left to report, and the all-zero mark must not be used in the
        // subtraction below.
        if (timespec64_is_zero(end_time))
            return ret;
        timespec64 rts;
        ktime_get_ts64(&rts);
        rts = timespec64_sub(*end_time, rts);
        // A negative difference means that the end time has passed, and it is reported as zero
        // time left.
        if (rts.tv_sec < 0)
            rts = {0, 0};
        bool written = false;
        switch (pt_type) {
        case PT_TIMEVAL: {
            kernel_old_timeval rtv = {s32(rts.tv_sec), s32(rts.tv_nsec / NSEC_PER_USEC)};
            written = !copy_to_user(p, &rtv, sizeof rtv);
            break;
        }
        case PT_OLD_TIMESPEC:
            written = !put_old_timespec32(&rts, static_cast<old_timespec32 __user*>(p));
            break;
        case PT_TIMESPEC:
            written = !put_timespec64(&rts, static_cast<user_timespec64 __user*>(p));
            break;
        }
        if (written)
            return ret;
    }
    // Reached when the sticky bit kept the timeout as it was or when the write failed. The user's
    // record then still holds the full time, and a restart would wait for all of it again, so the
    // call ends with -EINTR.
    if (ret == -ERESTARTNOHAND)
        ret = -EINTR;
    return ret;
}

// ---- select -----------------------------------------------------------------

// The six bitmaps of one select call: the three requests, the three results.
struct fd_set_bits {
    // All six point into one block that core_sys_select lays out, each FDS_BYTES(n) long. The
    // requests stay unchanged during the scans, since every scan reads them again.
    unsigned long *in, *out, *ex;
    unsigned long *res_in, *res_out, *res_ex;
};

// Rounds up to whole longs: with 32-bit longs, 33 descriptors take (33 + 31) / 32 = 2 longs, or 8
// bytes. Copies to and from user space thus cover whole longs, even if n ends inside one.
constexpr unsigned long FDS_LONGS(unsigned long n) { return (n + BITS_PER_LONG - 1) / BITS_PER_LONG; }
constexpr size_t FDS_BYTES(unsigned long n) { return FDS_LONGS(n) * sizeof(long); }

// What the stack holds before select falls back to the heap: six bitmaps of
// up to 42 bytes, that is 320 descriptors.
constexpr size_t SELECT_STACK_ALLOC = 256;

// A null set is one the caller does not ask about; it is read as empty.
int get_fd_set(unsigned long nr, void __user* ufdset, unsigned long* fdset)
{
    size_t n = FDS_BYTES(nr);
    if (ufdset)
        return copy_from_user(fdset, ufdset, n) ? -EFAULT : 0;
    memset(fdset, 0, n);
    return 0;
}

int set_fd_set(unsigned long nr, void __user* ufdset, const unsigned long* fdset)
{
    if (ufdset)
        return copy_to_user(ufdset, fdset, FDS_BYTES(nr)) ? -EFAULT : 0;
    return 0;
}

// The highest requested descriptor + 1, or -EBADF when one is not open.
int max_select_fd(unsigned long n, const fd_set_bits* fds)
{
    // With n = 0 there is no last word to mask. The call then serves as a plain sleep.
    if (!n)
        return 0;
    unsigned long words = FDS_LONGS(n);
    // Keeps the bits below n in the last word. For n = 33 and 32-bit longs this is (1 << 1) - 1 =
    // 1, which leaves descriptor 32 alone; for n = 32 the remainder is 0 and the whole word
    // counts, where the shift would have given an empty mask.
    unsigned long last_mask = (n % BITS_PER_LONG) ? (1ul << (n % BITS_PER_LONG)) - 1 : ~0ul;
    // The table can be replaced by another thread, so it is read inside the RCU section. Reading
    // open_fds[i] for every word also needs n to be within max_fds, which core_sys_select sees to.
    rcu_read_guard rcu;
    const unsigned long* open_fds = files_fdtable(current->files)->open_fds;
    int max = -1;
    for (unsigned long i = 0; i < words; i++) {
        unsigned long set = fds->in[i] | fds->out[i] | fds->ex[i];
        if (i == words - 1)
            set &= last_mask;
        if (!set)
            continue;
        if (set & ~open_fds[i])
            return -EBADF;
        // Words are visited in rising order, so the last one with a bit set wins. For i = 1 and
        // set = 1 with 32-bit longs, the count of leading zeros is 31 and max becomes 32 + 31 - 31
        // = 32.
        max = int(i * BITS_PER_LONG + (BITS_PER_LONG - 1 - unsigned(__builtin_clzl(set))));
    }
    return max + 1;
}

// Returns the file's raw event mask; do_select matches it against the three requests. The key is
// set before the call because __pollwait copies it into the registration, where pollwake uses it
// to ignore events nobody waits for.
__poll_t select_poll_one(int fd, poll_table* wait, __poll_t ll_flag, __poll_t in, __poll_t out)
{
    struct fd f = fdget(unsigned(fd));
    // max_select_fd found the descriptor open, but another thread may have closed it since.
    if (fd_empty(f))
        return EPOLLNVAL;
    wait->key = POLLEX_SET | ll_flag | (in ? POLLIN_SET : 0) | (out ? POLLOUT_SET : 0);
    __poll_t mask = vfs_poll(fd_file(f), wait);
    fdput(f);
    return mask;
}

// Returns the number of result bits set, 0 on time-out or signal, or a negative error. A
// descriptor that is both readable and writable, and was asked for both, counts twice. The result
// bitmaps must be zero on entry, because only words with a bit set are stored.
int do_select(int n, fd_set_bits* fds, timespec64* end_time)
{
    int retval = max_select_fd(unsigned(n), fds);
    if (retval < 0)
        return retval;
    n = retval;

    poll_wait_set table;
    poll_initwait(&table);
    poll_table* wait = &table.pt;
    bool timed_out = false;
    // With a zero timeout the first scan is also the last, so registering on the wait queues would
    // be wasted work.
    if (end_time && timespec64_is_zero(end_time)) {
        wait->queue_proc = nullptr;
        timed_out = true;
    }
    u64 slack = 0;
    if (end_time && !timed_out)
        slack = select_estimate_accuracy(end_time);
    __poll_t busy_flag = poll_busy_flag();
    unsigned long busy_start = 0;
    ktime_t expire, *to = nullptr;

    retval = 0;
    for (;;) {
        bool can_busy_loop = false;
        unsigned long *inp = fds->in, *outp = fds->out, *exp = fds->ex;
        unsigned long *rinp = fds->res_in, *routp = fds->res_out, *rexp = fds->res_ex;
        // There is no step for i here: the bit loop advances it, or an empty word skips a whole
        // long. The request pointers move in the body and the result pointers in the header, so
        // both stay in step when an empty word is skipped.
        for (int i = 0; i < n; ++rinp, ++routp, ++rexp) {
            unsigned long in = *inp++, out = *outp++, ex = *exp++;
            unsigned long all_bits = in | out | ex;
            if (!all_bits) {
                i += BITS_PER_LONG;
                continue;
            }
            unsigned long res_in = 0, res_out = 0, res_ex = 0;
            for (unsigned long bit = 1; bit; bit <<= 1, i++) {
                // n need not be a multiple of the word size; bits at or above it in the last word
                // are left alone.
                if (i >= n)
                    break;
                if (!(bit & all_bits))
                    continue;
                __poll_t mask = select_poll_one(i, wait, busy_flag, in & bit, out & bit);
                if ((mask & POLLIN_SET) && (in & bit)) {
                    res_in |= bit;
                    retval++;
                    wait->queue_proc = nullptr;
                }
                if ((mask & POLLOUT_SET) && (out & bit)) {
                    res_out |= bit;
                    retval++;
                    wait->queue_proc = nullptr;
                }
                if ((mask & POLLEX_SET) && (ex & bit)) {
                    res_ex |= bit;
                    retval++;
                    wait->queue_proc = nullptr;
                }
                // Once something is ready there is no point in busy-polling.
                if (retval) {
                    can_busy_loop = false;
                    busy_flag = 0;
                } else if (busy_flag & mask) {
                    can_busy_loop = true;
                }
            }
            if (res_in)
                *rinp = res_in;
            if (res_out)
                *routp = res_out;
            if (res_ex)
                *rexp = res_ex;
            cond_resched();
        }
        // The first full scan has registered on every file. Registering again on later scans would
        // add a second set of entries for the same queues.
        wait->queue_proc = nullptr;
        // Results, time-out and signals are checked before a failed registration: events already
        // found are still reported although some queue could not be joined.
        if (retval || timed_out || signal_pending(current))
            break;
        if (table.error) {
            retval = table.error;
            break;
        }
        if (poll_busy_again(can_busy_loop, &busy_start))
            continue;
        // The busy-polling time is over or no file supports it, so later scans no longer ask the
        // files for it.
        busy_flag = 0;
        // The end time is absolute, so it is converted once and serves every later sleep; early
        // wake-ups do not lengthen the wait.
        if (end_time && !to) {
            expire = timespec64_to_ktime(*end_time);
            to = &expire;
        }
        // Does not leave the loop yet: one more scan follows, so an event that came in just as the
        // time ran out is still reported.
        if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, to, slack))
            timed_out = true;
    }
    poll_freewait(&table);
    return retval;
}

// Copies the requests in, runs do_select and copies the results over the same user sets. On an
// error or a signal the user's sets stay as they were, which a restart depends on, as it reads
// them again as requests.
int core_sys_select(int n, void __user* inp, void __user* outp, void __user* exp, timespec64* end_time)
{
    if (n < 0)
        return -EINVAL;
    // Bits beyond the table cannot name an open descriptor: neither check
    // nor write them.
    rcu_read_lock();
    unsigned max_fds = files_fdtable(current->files)->max_fds;
    rcu_read_unlock();
    if (unsigned(n) > max_fds)
        n = int(max_fds);

    long stack_fds[SELECT_STACK_ALLOC / sizeof(long)];
    void* bits = stack_fds;
    size_t size = FDS_BYTES(unsigned(n));
    // 320 descriptors take 40 bytes a bitmap and fit the 42 available; with 32-bit longs, 321 need
    // 44 bytes and move all six to the heap.
    if (size > sizeof(stack_fds) / 6) {
        bits = kvmalloc(6 * size, GFP_KERNEL);
        if (!bits)
            return -ENOMEM;
    }
    fd_set_bits fds;
    auto* words = static_cast<unsigned long*>(bits);
    size_t w = size / sizeof(long);
    fds.in = words;
    fds.out = words + w;
    fds.ex = words + 2 * w;
    fds.res_in = words + 3 * w;
    fds.res_out = words + 4 * w;
    fds.res_ex = words + 5 * w;

    int ret;
    if ((ret = get_fd_set(unsigned(n), inp, fds.in)) || (ret = get_fd_set(unsigned(n), outp, fds.out)) ||
        (ret = get_fd_set(unsigned(n), exp, fds.ex)))
        goto out;
    memset(fds.res_in, 0, 3 * size);

    ret = do_select(n, &fds, end_time);
    if (ret < 0)
        goto out;
    // Nothing ready can mean time-out or signal, since do_select returns 0 for both; a pending
    // signal takes precedence.
    if (!ret) {
        ret = -ERESTARTNOHAND;
        if (signal_pending(current))
            goto out;
        ret = 0;
    }
    if (set_fd_set(unsigned(n), inp, fds.res_in) || set_fd_set(unsigned(n), outp, fds.res_out) ||
        set_fd_set(unsigned(n), exp, fds.res_ex))
        ret = -EFAULT;
out:
    if (bits != stack_fds)
        kvfree(bits);
    return ret;
}

// The timeout becomes an absolute end time before any other work, so the time spent on copying and
// scanning counts towards it.
long kern_select(int n, void __user* inp, void __user* outp, void __user* exp, kernel_old_timeval __user* tvp)
{
    timespec64 end_time = {0, 0}, *to = nullptr;
    if (tvp) {
        kernel_old_timeval tv;
        if (copy_from_user(&tv, tvp, sizeof tv))
            return -EFAULT;
        to = &end_time;
        // 32-bit arithmetic, as the record's fields are.
        s32 sec = s32(u32(tv.tv_sec) + u32(tv.tv_usec / s32(USEC_PER_SEC)));
        // Microseconds of a second or more carry over: {1, 2500000} gives 1 + 2 = 3 s and 500000 *
        // 1000 = 500000000 ns. A negative remainder stays negative and is refused by
        // poll_select_set_timeout.
        s32 nsec = s32(u32(tv.tv_usec % s32(USEC_PER_SEC)) * u32(NSEC_PER_USEC));
        if (poll_select_set_timeout(to, sec, nsec))
            return -EINVAL;
    }
    int ret = core_sys_select(n, inp, outp, exp, to);
    return poll_select_finish(&end_time, tvp, PT_TIMEVAL, ret);
}

// Reads the relative time-out of pselect/ppoll from user space (either
// layout) and turns it into the end time; no time-out leaves *to null.
int get_user_poll_timeout(void __user* tsp, poll_time_type type, timespec64* end_time, timespec64** to)
{
    if (!tsp)
        return 0;
    timespec64 ts;
    int err = type == PT_TIMESPEC ? get_timespec64(&ts, static_cast<const user_timespec64 __user*>(tsp))
                                  : get_old_timespec32(&ts, static_cast<const old_timespec32 __user*>(tsp));
    if (err)
        return -EFAULT;
    *to = end_time;
    if (poll_select_set_timeout(end_time, ts.tv_sec, ts.tv_nsec))
        return -EINVAL;
    return 0;
}

// The timeout is read before the mask is changed, so a bad one returns with the signal mask
// untouched. Once the mask is set, the way out leads through poll_select_finish, which restores it
// or leaves it to the handler.
long do_pselect(int n, void __user* inp, void __user* outp, void __user* exp, void __user* tsp,
                const sigset_t __user* sigmask, size_t sigsetsize, poll_time_type type)
{
    timespec64 end_time = {0, 0}, *to = nullptr;
    int ret = get_user_poll_timeout(tsp, type, &end_time, &to);
    if (ret)
        return ret;
    ret = set_user_sigmask(sigmask, sigsetsize);
    if (ret)
        return ret;
    ret = core_sys_select(n, inp, outp, exp, to);
    return poll_select_finish(&end_time, tsp, type, ret);
}

// The sixth argument of pselect6: where the signal set is and its size.
struct sigset_argpack {
    u32 p;
    u32 size;
};
static_assert(sizeof(sigset_argpack) == 8);

int get_sigset_argpack(sigset_argpack* to, const void __user* from)
{
    if (from && copy_from_user(to, from, sizeof *to))
        return -EFAULT;
    return 0;
}

// x starts as zeros, so a null sixth argument gives a null mask address and size 0.
long sys_pselect6_common(pt_regs* regs, poll_time_type type)
{
    sigset_argpack x = {0, 0};
    if (get_sigset_argpack(&x, reinterpret_cast<const void __user*>(syscall_arg(regs, 5))))
        return -EFAULT;
    return do_pselect(int(syscall_arg(regs, 0)), reinterpret_cast<void __user*>(syscall_arg(regs, 1)),
                      reinterpret_cast<void __user*>(syscall_arg(regs, 2)),
                      reinterpret_cast<void __user*>(syscall_arg(regs, 3)),
                      reinterpret_cast<void __user*>(syscall_arg(regs, 4)),
                      reinterpret_cast<const sigset_t __user*>(uintptr_t(x.p)), x.size, type);
}

// ---- poll -------------------------------------------------------------------

struct user_pollfd {
    s32 fd;
    u16 events;
    u16 revents;
};
static_assert(sizeof(user_pollfd) == 8);

// One chunk of the copied array: an 8-byte header and the records.
struct poll_list {
    poll_list* next;
    unsigned int len;
    user_pollfd entries[];
};
static_assert(sizeof(poll_list) == 8);

constexpr size_t POLL_STACK_ALLOC = 256;
// (256 - 8) / 8 = 31 records fit in the stack chunk and (4096 - 8) / 8 = 511 in a heap chunk,
// which with its header fills exactly 4096 bytes.
constexpr unsigned N_STACK_PPS = (POLL_STACK_ALLOC - sizeof(poll_list)) / sizeof(user_pollfd);
constexpr unsigned POLLFD_PER_PAGE = (4096 - sizeof(poll_list)) / sizeof(user_pollfd);
static_assert(N_STACK_PPS == 31 && POLLFD_PER_PAGE == 511);

// Polls one record and stores its result in the kernel copy. A negative descriptor is skipped with
// revents 0, while one that is not open yields EPOLLNVAL, which is not zero and so counts as
// ready.
__poll_t do_pollfd(user_pollfd* pollfd, poll_table* pwait, bool* can_busy_poll, __poll_t busy_flag)
{
    int fd = pollfd->fd;
    __poll_t mask = 0;
    if (fd >= 0) {
        struct fd f = fdget(unsigned(fd));
        mask = EPOLLNVAL;
        if (!fd_empty(f)) {
            // Errors and hang-ups are reported whether asked for or not.
            __poll_t filter = demangle_poll(pollfd->events) | EPOLLERR | EPOLLHUP;
            pwait->key = filter | busy_flag;
            mask = vfs_poll(fd_file(f), pwait);
            if (mask & busy_flag)
                *can_busy_poll = true;
            // The busy flag was looked at just before, since this filter removes it; left in, it
            // would make an idle socket look ready.
            mask &= filter;
            fdput(f);
        }
    }
    pollfd->revents = mangle_poll(mask);
    return mask;
}

// Returns the number of records with events, 0 on time-out, or a negative error. Unlike select it
// counts records, not events: one that is both readable and writable adds 1, and a descriptor
// listed twice can add 2.
int do_poll(poll_list* list, poll_wait_set* wait, timespec64* end_time)
{
    poll_table* pt = &wait->pt;
    bool timed_out = false;
    if (end_time && timespec64_is_zero(end_time)) {
        pt->queue_proc = nullptr;
        timed_out = true;
    }
    u64 slack = 0;
    if (end_time && !timed_out)
        slack = select_estimate_accuracy(end_time);
    __poll_t busy_flag = poll_busy_flag();
    unsigned long busy_start = 0;
    ktime_t expire, *to = nullptr;
    int count = 0;
    for (;;) {
        bool can_busy_loop = false;
        for (poll_list* walk = list; walk; walk = walk->next) {
            for (user_pollfd* pfd = walk->entries; pfd != walk->entries + walk->len; pfd++) {
                if (do_pollfd(pfd, pt, &can_busy_loop, busy_flag)) {
                    count++;
                    pt->queue_proc = nullptr;
                    busy_flag = 0;
                    can_busy_loop = false;
                }
            }
        }
        // All registrations are made on the first scan.
        pt->queue_proc = nullptr;
        // Only a scan that found nothing can fail: ready records win over a failed registration
        // and over a signal, and a signal wins over the failed registration.
        if (!count) {
            count = wait->error;
            if (signal_pending(current))
                count = -ERESTARTNOHAND;
        }
        if (count || timed_out)
            break;
        if (poll_busy_again(can_busy_loop, &busy_start))
            continue;
        busy_flag = 0;
        if (end_time && !to) {
            expire = timespec64_to_ktime(*end_time);
            to = &expire;
        }
        if (!poll_schedule_timeout(wait, TASK_INTERRUPTIBLE, to, slack))
            timed_out = true;
    }
    return count;
}

// Copies the user's array into a chain of chunks, the first on the stack, polls it and writes back
// only the revents fields. 600 records split into 31 on the stack, then 511 and 58 on the heap.
// With nfds = 0 the chain is one empty chunk and the call just sleeps.
int do_sys_poll(user_pollfd __user* ufds, unsigned int nfds, timespec64* end_time)
{
    if (nfds > current->signal->rlimits[RLIMIT_NOFILE_INDEX][0])
        return -EINVAL;
    long stack_pps[POLL_STACK_ALLOC / sizeof(long)];
    auto* const head = reinterpret_cast<poll_list*>(stack_pps);
    poll_list* walk = head;
    unsigned todo = nfds;
    unsigned len = nfds < N_STACK_PPS ? nfds : N_STACK_PPS;
    int err = -EFAULT;
    for (;;) {
        // The chain is ended before anything can fail, so the cleanup below can walk it from every
        // exit.
        walk->next = nullptr;
        walk->len = len;
        if (!len)
            break;
        if (copy_from_user(walk->entries, user_elem(ufds, nfds - todo), sizeof(user_pollfd) * walk->len))
            goto out_fds;
        todo -= walk->len;
        if (!todo)
            break;
        len = todo < POLLFD_PER_PAGE ? todo : POLLFD_PER_PAGE;
        // A failed allocation also stores null in the previous chunk's next, so the chain still
        // ends properly.
        walk = walk->next =
            static_cast<poll_list*>(kmalloc(sizeof(poll_list) + sizeof(user_pollfd) * len, GFP_KERNEL));
        if (!walk) {
            err = -ENOMEM;
            goto out_fds;
        }
    }
    {
        // The wait set lives only in this block. poll_freewait must run before it goes out of
        // scope, as the wait queues link to entries inside it.
        poll_wait_set table;
        poll_initwait(&table);
        int fdcount = do_poll(head, &table, end_time);
        poll_freewait(&table);

        // The results go back even for a failed call.
        if (!access_ok(ufds, u64(nfds) * sizeof(user_pollfd)))
            goto out_fds;
        unsigned at = 0;
        for (walk = head; walk; walk = walk->next) {
            for (unsigned j = 0; j < walk->len; j++, at++) {
                u16 __user* revents = user_field<u16>(user_elem(ufds, at), offsetof(user_pollfd, revents));
                if (put_user(walk->entries[j].revents, revents))
                    goto out_fds;
            }
        }
        // Until this point err is still -EFAULT, so each early exit from the write-back reports a
        // bad address.
        err = fdcount;
    }
out_fds:
    // The head is on the stack and must not go to kfree, so freeing starts at the second chunk.
    walk = head->next;
    while (walk) {
        poll_list* pos = walk;
        walk = walk->next;
        kfree(pos);
    }
    return err;
}

// Declared ahead because poll_set_restart stores its address and it calls poll_set_restart in
// turn.
long do_restart_poll(restart_block* restart_block);

// An interrupted poll restarts through the task's restart record with the
// same absolute end time.
long poll_set_restart(user_pollfd __user* ufds, unsigned nfds, const timespec64* end_time)
{
    restart_block* rb = &current->restart_block;
    rb->poll.ufds = ufds;
    rb->poll.nfds = int(nfds);
    if (end_time) {
        rb->poll.tv_sec = s32(end_time->tv_sec);
        rb->poll.tv_nsec = s32(end_time->tv_nsec);
        // Tells "no timeout" from a stored end time of zero, which means one scan without
        // sleeping.
        rb->poll.has_timeout = 1;
    } else {
        rb->poll.has_timeout = 0;
    }
    rb->fn = do_restart_poll;
    return -ERESTART_RESTARTBLOCK;
}

long do_restart_poll(restart_block* restart_block)
{
    auto* ufds = static_cast<user_pollfd __user*>(restart_block->poll.ufds);
    unsigned nfds = unsigned(restart_block->poll.nfds);
    timespec64 end_time, *to = nullptr;
    if (restart_block->poll.has_timeout) {
        end_time.tv_sec = restart_block->poll.tv_sec;
        end_time.tv_nsec = restart_block->poll.tv_nsec;
        to = &end_time;
    }
    int ret = do_sys_poll(ufds, nfds, to);
    // Interrupted again: the same absolute end time is saved once more, so repeated signals do not
    // extend the wait.
    if (ret == -ERESTARTNOHAND)
        return poll_set_restart(ufds, nfds, to);
    return ret;
}

long do_ppoll(user_pollfd __user* ufds, unsigned nfds, void __user* tsp, const sigset_t __user* sigmask,
              size_t sigsetsize, poll_time_type type)
{
    timespec64 end_time = {0, 0}, *to = nullptr;
    int ret = get_user_poll_timeout(tsp, type, &end_time, &to);
    if (ret)
        return ret;
    ret = set_user_sigmask(sigmask, sigsetsize);
    if (ret)
        return ret;
    ret = do_sys_poll(ufds, nfds, to);
    return poll_select_finish(&end_time, tsp, type, ret);
}

}  // namespace

// A file without a poll operation gets the fixed default mask at once and joins no wait queue.
__poll_t vfs_poll(file* f, poll_table* pt)
{
    if (unlikely(!f->f_op->poll))
        return DEFAULT_POLLMASK;
    return f->f_op->poll(f, pt);
}

// ---- Registrations ------------------------------------------------------------

void poll_initwait(poll_wait_set* pwq)
{
    init_poll_funcptr(&pwq->pt, __pollwait);
    pwq->first_page = nullptr;
    pwq->polling_task = current;
    pwq->triggered = 0;
    pwq->error = 0;
    pwq->inline_used = 0;
}

void poll_freewait(poll_wait_set* pwq)
{
    for (int i = 0; i < pwq->inline_used; i++)
        free_poll_entry(&pwq->inline_entries[i]);
    poll_wait_page* p = pwq->first_page;
    while (p) {
        // Walks back from the first unused slot. The next link is read before the page that holds
        // it is freed.
        poll_wait_entry* entry = p->entry;
        while (entry > p->entries) {
            entry--;
            free_poll_entry(entry);
        }
        poll_wait_page* old = p;
        p = p->next;
        free_pages(reinterpret_cast<unsigned long>(old), 0);
    }
}

// Reached through the queue_proc of the poll table, from inside a file's poll operation. A file
// with several wait queues can call it for each, and each entry takes its own file reference.
void __pollwait(file* filp, waitqueue_head* wait_address, poll_table* p)
{
    auto* pwq = container_of(p, poll_wait_set, pt);
    poll_wait_entry* entry = poll_get_entry(pwq);
    if (!entry)
        return;
    entry->filp = get_file(filp);
    entry->wait_address = wait_address;
    entry->key = p->key;
    init_waitqueue_func_entry(&entry->wait, pollwake);
    // The task field carries the wait set, not a task; pollwake casts it back. All of this must be
    // filled in before the entry is queued, since a wake-up can come right after.
    entry->wait.task = pwq;
    add_wait_queue(wait_address, &entry->wait);
}

// Called by the waker for each queued entry. An event key without a wanted bit is ignored; a null
// key says nothing about the event, so it always wakes.
int pollwake(wait_entry* wait, unsigned mode, int sync, void* key)
{
    poll_wait_entry* entry = container_of(wait, poll_wait_entry, wait);
    if (key && !(key_to_poll(key) & entry->key))
        return 0;
    auto* pwq = static_cast<poll_wait_set*>(wait->task);
    // The mark is visible before the task runs again: the sleeper checks it
    // before it sleeps.
    smp_store_release(&pwq->triggered, 1);
    // The queued entry's task field holds the wait set, so a temporary entry with the real task is
    // passed to the default wake function.
    wait_entry dummy;
    init_waitqueue_entry(&dummy, pwq->polling_task);
    return default_wake_function(&dummy, mode, sync, key);
}

// ---- Time-outs ------------------------------------------------------------------

int poll_select_set_timeout(timespec64* to, time64_t sec, long nsec)
{
    timespec64 ts = {sec, nsec};
    if (!timespec64_valid(&ts))
        return -EINVAL;
    if (!sec && !nsec) {
        to->tv_sec = to->tv_nsec = 0;
    } else {
        ktime_get_ts64(to);
        *to = timespec64_add_safe(*to, ts);
    }
    return 0;
}

// A sleep may end late by 0.1 % of the time left (0.5 % for a task with a
// positive nice value), at most 100 ms and never less than the task's own
// slack: wake-ups of several sleepers then fall together.
u64 select_estimate_accuracy(const timespec64* end)
{
    u64 slack = current->timer_slack_ns;
    if (!slack)
        return 0;
    timespec64 now;
    ktime_get_ts64(&now);
    timespec64 r = timespec64_sub(*end, now);
    // The end time has already passed, so there is nothing to take a share of.
    if (r.tv_sec < 0)
        return slack;
    u64 divfactor = task_nice(current) > 0 ? 200 : 1000;
    u64 estimate;
    // With divfactor 1000 each second adds 1000000 ns, so the cap is reached after 100 s; with 200
    // it is 5000000 ns and 20 s. For 10.5 s left the sum below is 500000 + 10000000 ns, that is
    // 10.5 ms.
    if (u64(r.tv_sec) > MAX_SLACK / (NSEC_PER_SEC / divfactor))
        estimate = MAX_SLACK;
    else
        estimate = u64(r.tv_nsec) / divfactor + u64(r.tv_sec) * (NSEC_PER_SEC / divfactor);
    // Still needed after the test above: 100.5 s passes it, as only whole seconds are compared,
    // and adds up to 100.5 ms.
    if (estimate > MAX_SLACK)
        estimate = MAX_SLACK;
    return estimate > slack ? estimate : slack;
}

// ---- System calls -------------------------------------------------------------------

long sys_select(pt_regs* regs)
{
    return kern_select(int(syscall_arg(regs, 0)), reinterpret_cast<void __user*>(syscall_arg(regs, 1)),
                       reinterpret_cast<void __user*>(syscall_arg(regs, 2)),
                       reinterpret_cast<void __user*>(syscall_arg(regs, 3)),
                       reinterpret_cast<kernel_old_timeval __user*>(syscall_arg(regs, 4)));
}

// Here the first argument is the address of a block in user memory that holds the five real
// arguments as 32-bit words.
long sys_old_select(pt_regs* regs)
{
    struct {
        u32 n, inp, outp, exp, tvp;
    } a;
    static_assert(sizeof a == 20);
    if (copy_from_user(&a, reinterpret_cast<const void __user*>(syscall_arg(regs, 0)), sizeof a))
        return -EFAULT;
    return kern_select(int(a.n), reinterpret_cast<void __user*>(uintptr_t(a.inp)),
                       reinterpret_cast<void __user*>(uintptr_t(a.outp)),
                       reinterpret_cast<void __user*>(uintptr_t(a.exp)),
                       reinterpret_cast<kernel_old_timeval __user*>(uintptr_t(a.tvp)));
}

long sys_pselect6(pt_regs* regs) { return sys_pselect6_common(regs, PT_TIMESPEC); }
long sys_pselect6_time32(pt_regs* regs) { return sys_pselect6_common(regs, PT_OLD_TIMESPEC); }

long sys_poll(pt_regs* regs)
{
    auto* ufds = reinterpret_cast<user_pollfd __user*>(syscall_arg(regs, 0));
    unsigned nfds = unsigned(syscall_arg(regs, 1));
    int timeout_msecs = int(syscall_arg(regs, 2));
    timespec64 end_time, *to = nullptr;
    // A negative timeout leaves to null, which means waiting without an end time. 1500 ms becomes
    // 1 s and 500 * 1000000 = 500000000 ns.
    if (timeout_msecs >= 0) {
        to = &end_time;
        poll_select_set_timeout(to, timeout_msecs / int(MSEC_PER_SEC),
                                long(NSEC_PER_MSEC) * (timeout_msecs % int(MSEC_PER_SEC)));
    }
    int ret = do_sys_poll(ufds, nfds, to);
    // poll gets its timeout by value and has no user record to write the time left to, so the
    // restart record carries the end time. ppoll writes the time left back through
    // poll_select_finish instead.
    if (ret == -ERESTARTNOHAND)
        return poll_set_restart(ufds, nfds, to);
    return ret;
}

long sys_ppoll(pt_regs* regs)
{
    return do_ppoll(reinterpret_cast<user_pollfd __user*>(syscall_arg(regs, 0)), unsigned(syscall_arg(regs, 1)),
                    reinterpret_cast<void __user*>(syscall_arg(regs, 2)),
                    reinterpret_cast<const sigset_t __user*>(syscall_arg(regs, 3)), syscall_arg(regs, 4),
                    PT_TIMESPEC);
}

long sys_ppoll_time32(pt_regs* regs)
{
    return do_ppoll(reinterpret_cast<user_pollfd __user*>(syscall_arg(regs, 0)), unsigned(syscall_arg(regs, 1)),
                    reinterpret_cast<void __user*>(syscall_arg(regs, 2)),
                    reinterpret_cast<const sigset_t __user*>(syscall_arg(regs, 3)), syscall_arg(regs, 4),
                    PT_OLD_TIMESPEC);
}

EXPORT_SYMBOL(poll_freewait);
EXPORT_SYMBOL(poll_initwait);

}  // namespace orvek
