// The hardware RNG core: the list of registered sources, the current one and
// its use counts, the fill thread that feeds the random pool, the misc
// device "hw_random" (/dev/hwrng) and its four sysfs controls.
//
// A source in use holds references (ref): the current-source slot holds
// one, and so does every reader and the fill thread while it reads. The
// last reference runs the source's cleanup and signals cleanup_done, which
// unregistration waits for.
#include <orvek/hw_random.h>

#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/jiffies.h>
#include <orvek/kstrtox.h>
#include <orvek/kthread.h>
#include <orvek/miscdevice.h>
#include <orvek/moduleparam.h>
#include <orvek/mutex.h>
#include <orvek/page_layout.h>
#include <orvek/sprintf.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>
#include <orvek/sysfs.h>
#include <orvek/timer.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

// Every read the core makes of a source asks for this many bytes.
constexpr size_t RNG_BUFFER_SIZE = 32;
// Quality is entropy per 1024 bits of output: 1024 credits every bit, 512 half of them.
constexpr u16 HWRNG_MAX_QUALITY = 1024;
// A fill that got nothing waits this long (or until the source goes).
constexpr unsigned int HWRNG_EMPTY_FILL_WAIT_MS = 10000;

// Under hwrng_mutex.
LIST_HEAD(hwrng_list);
// The slot owns one reference, taken by hwrng_init() and given back by drop_current_rng().
hwrng* hwrng_current;
// True after a source was picked by name through rng_current; hwrng_register() then leaves the
// choice alone even for a better source. enable_best_rng() clears it.
bool hwrng_user_selected;
// The running fill thread with a reference of ours, or null.
task_struct* hwrng_fill_thread;
DEFINE_MUTEX(hwrng_mutex);

// Under hwrng_reading_mutex.
DEFINE_MUTEX(hwrng_reading_mutex);
// Serves /dev/hwrng alone, while hwrng_fill_buffer serves the pool, so bytes handed to readers are
// not also credited to the pool.
u8* hwrng_read_buffer;
u8* hwrng_fill_buffer;
size_t hwrng_buffered_bytes;  // unread bytes at the start of hwrng_read_buffer

// Cap on every source's quality at registration.
u16 default_quality = HWRNG_MAX_QUALITY;
// Read only in hwrng_register(), so a later write affects sources registered after it, not those
// on the list.
module_param_prefixed("rng_core.", default_quality, default_quality, ushort, 0644);
// The current source's quality as the fill thread credits it.
u16 current_quality;
// Overwritten by set_current_rng() at each switch; a value written here lasts until then.
module_param_prefixed("rng_core.", current_quality, current_quality, ushort, 0644);

// ---- Use counts (hwrng_mutex held) ---------------------------------------------------

void cleanup_rng(hwrng* rng)
{
    // Runs with hwrng_mutex held, so the callback must not call anything that takes it, such as
    // hwrng_unregister(). Completion comes last because the waiting driver may free the source
    // right after it.
    if (rng->cleanup)
        rng->cleanup(rng);
    complete(&rng->cleanup_done);
}

// The reference may be the last, in which case the source is cleaned up before this returns.
void put_rng_locked(hwrng* rng)
{
    if (--rng->ref == 0)
        cleanup_rng(rng);
}

// Returns null when no source is current; otherwise the caller owes a put.
hwrng* get_current_rng_nolock()
{
    if (hwrng_current)
        hwrng_current->ref++;
    return hwrng_current;
}

// The current source with a reference, null, or -ERESTARTSYS.
hwrng* get_current_rng()
{
    // The count is raised under the mutex, so the source cannot be cleaned up between looking it
    // up and using it. The mutex is released before any reading: a slow source does not hold up
    // selection.
    if (mutex_lock_interruptible(&hwrng_mutex))
        return static_cast<hwrng*>(ERR_PTR(-ERESTARTSYS));
    hwrng* rng = get_current_rng_nolock();
    mutex_unlock(&hwrng_mutex);
    return rng;
}

// Accepts null, which get_current_rng() returns without a source, but not its error pointer:
// callers must filter that first.
void put_rng(hwrng* rng)
{
    mutex_guard guard(&hwrng_mutex);
    if (rng)
        put_rng_locked(rng);
}

// Readers may still hold references, so the source can outlive its time as the current one; the
// last of them cleans it up.
void drop_current_rng()
{
    if (!hwrng_current)
        return;
    put_rng_locked(hwrng_current);
    hwrng_current = nullptr;
}

// Initialises the source on its first use, or takes one more reference.
int hwrng_init(hwrng* rng)
{
    // A nonzero count means the source is already started, perhaps by a reader that still holds it
    // after a switch; init must not run a second time.
    if (rng->ref) {
        rng->ref++;
        return 0;
    }
    if (rng->init) {
        int err = rng->init(rng);
        if (err)
            return err;
    }
    // Only a successful init gets here. A failed one leaves ref at 0 and cleanup_done complete, so
    // unregistration has nothing to wait for.
    rng->ref = 1;
    reinit_completion(&rng->cleanup_done);
    return 0;
}

// ---- Reading a source (hwrng_reading_mutex held) -----------------------------------------

int rng_get_data(hwrng* rng, u8* buffer, size_t size, bool wait)
{
    // A source offers either read, or data_read with an optional data_present; hwrng_register()
    // ensures one of the two. The result is a byte count, 0 for nothing yet, or a negative error.
    // Without data_present the source is taken to be ready.
    if (rng->read)
        return rng->read(rng, buffer, size, wait);
    if (rng->data_present && !rng->data_present(rng, wait))
        return 0;
    return rng->data_read(rng, reinterpret_cast<u32*>(buffer));
}

// Gives the pool a first sample of a new source without waiting for the fill thread. It does not
// wait for data, and a source with none ready is skipped. Callers must have released hwrng_mutex,
// as the read may be slow.
void add_early_randomness(hwrng* rng)
{
    int bytes_read;
    {
        mutex_guard guard(&hwrng_reading_mutex);
        bytes_read = rng_get_data(rng, hwrng_fill_buffer, RNG_BUFFER_SIZE, false);
    }
    if (bytes_read > 0) {
        // Bits credited, multiplied before dividing so small values survive: 16 bytes at quality
        // 512 give 16 * 8 * 512 / 1024 = 64.
        size_t entropy = size_t(bytes_read) * 8 * rng->quality / 1024;
        add_hwgenerator_randomness(hwrng_fill_buffer, size_t(bytes_read), entropy, false);
    }
}

// ---- The fill thread --------------------------------------------------------------------

int hwrng_fillfn(void*)
{
    // Credit below one bit, in 1/1024 bit, carried to the next fill.
    size_t entropy_credit = 0;

    while (!kthread_should_stop()) {
        hwrng* rng = get_current_rng();
        // No current source ends the thread; set_current_rng() starts another when the slot is
        // empty.
        if (IS_ERR_OR_NULL(rng))
            break;
        int rc;
        u16 quality;
        {
            mutex_guard guard(&hwrng_reading_mutex);
            rc = rng_get_data(rng, hwrng_fill_buffer, RNG_BUFFER_SIZE, true);
            // The module parameter may have been written since the last round; the source takes
            // over the value, so that ranking and rng_quality see it too.
            if (current_quality != rng->quality)
                rng->quality = current_quality;
            quality = current_quality;
        }
        if (rc <= 0) {
            // Sleeps outside the reading mutex, so /dev/hwrng stays usable, but with the reference
            // held: dying is part of the source, and unregistration waits until the put below. Its
            // complete_all() on dying cuts the sleep short.
            hwrng_msleep(rng, HWRNG_EMPTY_FILL_WAIT_MS);
            put_rng(rng);
            continue;
        }
        put_rng(rng);

        // In units of 1/1024 bit: 32 bytes at quality 512 make 131072, and the shift by 10 gives
        // 128 bits.
        size_t entropy = size_t(rc) * quality * 8 + entropy_credit;
        if ((entropy >> 10) == 0)
            entropy_credit = entropy;
        // Paces the thread: it sleeps once the pool is ready.
        add_hwgenerator_randomness(hwrng_fill_buffer, size_t(rc), entropy >> 10, true);
    }

    // Leaving by itself (no current source): drop the slot and its reference.
    // When unregistration took the slot, it stops the thread and drops it.
    mutex_guard guard(&hwrng_mutex);
    if (hwrng_fill_thread == current) {
        hwrng_fill_thread = nullptr;
        put_task_struct(current);
    }
    return 0;
}

// ---- Choosing the current source (hwrng_mutex held) ---------------------------------------

int set_current_rng(hwrng* rng)
{
    // The new source starts before the old one is dropped, so a failed init leaves the old one
    // current. Choosing the current source again is harmless: its count goes up by one and back,
    // and never touches 0.
    int err = hwrng_init(rng);
    if (err)
        return err;
    current_quality = rng->quality;
    drop_current_rng();
    hwrng_current = rng;

    if (!hwrng_fill_thread) {
        // The thread does not run until wake_up_process(), by which time the slot is filled. A
        // failure is only logged: the source stays current for /dev/hwrng, and the next switch
        // tries again.
        task_struct* t = kthread_create(hwrng_fillfn, nullptr, "hwrng");
        if (IS_ERR(t)) {
            pr_err("hwrng_fill thread creation failed");
        } else {
            // Keeps the task structure valid even if the thread ends by itself; whoever empties
            // the slot drops this reference.
            get_task_struct(t);
            hwrng_fill_thread = t;
            wake_up_process(t);
        }
    }
    return 0;
}

// The best quality wins; the earliest registered wins a tie.
int enable_best_rng()
{
    if (list_empty(&hwrng_list)) {
        drop_current_rng();
        hwrng_user_selected = false;
        return 0;
    }
    // Registration appends to the list, so the strict comparison keeps the earlier of two equals.
    hwrng* best = nullptr;
    for (hwrng& rng : list_entries<&hwrng::list>(&hwrng_list))
        if (!best || rng.quality > best->quality)
            best = &rng;
    // Only the best source is tried. If it cannot start, the previous one stays current and the
    // user's choice stays marked.
    int ret = best == hwrng_current ? 0 : set_current_rng(best);
    if (!ret)
        hwrng_user_selected = false;
    return ret;
}

// ---- /dev/hwrng ---------------------------------------------------------------------------

int rng_dev_open(inode*, file* filp)
{
    // Only reading makes sense: the device takes no input.
    if (!(filp->f_mode & FMODE_READ) || (filp->f_mode & FMODE_WRITE))
        return -EINVAL;
    return 0;
}

ssize_t rng_dev_read(file* filp, char __user* buf, size_t size, loff_t*)
{
    // Data goes through the stack so that copy_to_user(), which may fault and sleep, runs without
    // the reading mutex.
    u8 buffer[RNG_BUFFER_SIZE];
    ssize_t ret = 0;
    int err = 0;

    while (size) {
        // Taken anew for each chunk, so a long read follows a change of source. The reading mutex
        // is taken only after hwrng_mutex was released, and put_rng() comes after its unlock: the
        // two are not nested.
        hwrng* rng = get_current_rng();
        if (IS_ERR(rng)) {
            err = int(PTR_ERR(rng));
            break;
        }
        if (!rng) {
            err = -ENODEV;
            break;
        }

        size_t len = 0;
        if (mutex_lock_interruptible(&hwrng_reading_mutex)) {
            err = -ERESTARTSYS;
            put_rng(rng);
            break;
        }
        // Leftovers of an earlier read go out first; the source is asked only when none remain.
        if (!hwrng_buffered_bytes) {
            // An empty result is -EAGAIN for a non-blocking reader. A blocking one goes round
            // again with len 0, passing the signal check below.
            int bytes_read = rng_get_data(rng, hwrng_read_buffer, RNG_BUFFER_SIZE, !(filp->f_flags & O_NONBLOCK));
            if (bytes_read < 0)
                err = bytes_read;
            else if (bytes_read == 0 && (filp->f_flags & O_NONBLOCK))
                err = -EAGAIN;
            else
                hwrng_buffered_bytes = size_t(bytes_read);
        }
        if (!err) {
            // The buffered output is handed out from its end.
            len = hwrng_buffered_bytes < size ? hwrng_buffered_bytes : size;
            // With 32 bytes buffered, a read of 10 takes bytes 22 to 31 and leaves 22. Lowering
            // the count first makes it the offset to copy from, and no byte is given out twice.
            hwrng_buffered_bytes -= len;
            __builtin_memcpy(buffer, hwrng_read_buffer + hwrng_buffered_bytes, len);
        }
        mutex_unlock(&hwrng_reading_mutex);
        put_rng(rng);
        if (err)
            break;

        if (len) {
            if (copy_to_user(buf + ret, buffer, len)) {
                err = -EFAULT;
                break;
            }
            size -= len;
            ret += ssize_t(len);
        }

        // Gives way for a tick when the scheduler wants the processor, as a large read could
        // otherwise run on for long.
        if (test_tsk_need_resched(current))
            schedule_timeout_interruptible(1);
        if (signal_pending(current)) {
            err = -ERESTARTSYS;
            break;
        }
    }
    // Random bytes given to the user must not linger on the stack; the explicit form is not
    // optimised away.
    memzero_explicit(buffer, sizeof buffer);
    // Bytes already delivered win over the error, which is returned only if nothing was copied.
    return ret ? ret : err;
}

const file_operations rng_chrdev_ops = {
    .open = rng_dev_open,
    .llseek = noop_llseek,
    .read = rng_dev_read,
};

// ---- Sysfs controls -------------------------------------------------------------------------

ssize_t rng_current_show(device*, device_attribute*, char* buf)
{
    hwrng* rng = get_current_rng();
    if (IS_ERR(rng))
        return PTR_ERR(rng);
    // With no source, put_rng() below receives null and does nothing.
    ssize_t ret = sysfs_emit(buf, "%s\n", rng ? rng->name : "none");
    put_rng(rng);
    return ret;
}

ssize_t rng_current_store(device*, device_attribute*, const char* buf, size_t len)
{
    if (mutex_lock_interruptible(&hwrng_mutex))
        return -ERESTARTSYS;
    // Kept for comparison only, without a reference; it must not be dereferenced after the switch.
    hwrng* old_rng = hwrng_current;
    int err = 0;
    if (sysfs_streq(buf, "")) {
        err = enable_best_rng();
    } else {
        for (hwrng& rng : list_entries<&hwrng::list>(&hwrng_list)) {
            if (sysfs_streq(rng.name, buf)) {
                // Marked as the user's choice only if the source started; after a failure both the
                // current source and the mark are as before.
                err = set_current_rng(&rng);
                if (!err)
                    hwrng_user_selected = true;
                break;
            }
        }
    }
    // Referenced before the mutex is dropped, so the source survives until its early sample is
    // taken. The sample is skipped when the source did not change.
    hwrng* new_rng = get_current_rng_nolock();
    mutex_unlock(&hwrng_mutex);

    if (new_rng) {
        if (new_rng != old_rng)
            add_early_randomness(new_rng);
        put_rng(new_rng);
    }
    return err ? err : ssize_t(len);
}

ssize_t rng_available_show(device*, device_attribute*, char* buf)
{
    if (mutex_lock_interruptible(&hwrng_mutex))
        return -ERESTARTSYS;
    int len = 0;
    // scnprintf() returns what it really stored, so len stays below PAGE_SIZE and a long list is
    // cut short instead of overrunning the page.
    for (hwrng& rng : list_entries<&hwrng::list>(&hwrng_list))
        len += scnprintf(buf + len, PAGE_SIZE - size_t(len), "%s ", rng.name);
    len += scnprintf(buf + len, PAGE_SIZE - size_t(len), "\n");
    mutex_unlock(&hwrng_mutex);
    return len;
}

ssize_t rng_selected_show(device*, device_attribute*, char* buf)
{
    if (mutex_lock_interruptible(&hwrng_mutex))
        return -ERESTARTSYS;
    // Copied under the mutex, so the formatting can be done after the unlock.
    bool selected = hwrng_user_selected;
    mutex_unlock(&hwrng_mutex);
    return sysfs_emit(buf, "%d\n", selected ? 1 : 0);
}

ssize_t rng_quality_show(device*, device_attribute*, char* buf)
{
    hwrng* rng = get_current_rng();
    if (IS_ERR(rng))
        return PTR_ERR(rng);
    if (!rng)
        return -ENODEV;
    ssize_t ret = sysfs_emit(buf, "%hu\n", rng->quality);
    put_rng(rng);
    return ret;
}

ssize_t rng_quality_store(device*, device_attribute*, const char* buf, size_t len)
{
    if (len < 2)
        return -EINVAL;
    if (mutex_lock_interruptible(&hwrng_mutex))
        return -ERESTARTSYS;
    u16 quality;
    int ret;
    // Base 0 also accepts hexadecimal: "0x200" is 512. Values above 1024 are refused, not capped
    // as at registration.
    if (kstrtou16(buf, 0, &quality) || quality > HWRNG_MAX_QUALITY) {
        ret = -EINVAL;
    } else if (!hwrng_current) {
        ret = -ENODEV;
    } else {
        // Lowering the current source from 900 to 300 while another has 500 switches to that one,
        // and set_current_rng() then loads current_quality with 500. A choice made by name is
        // given up as well, since enable_best_rng() clears the mark on success.
        hwrng_current->quality = quality;
        current_quality = quality;
        // The new quality may make another source the best one.
        ret = enable_best_rng();
    }
    mutex_unlock(&hwrng_mutex);
    return ret ? ret : ssize_t(len);
}

device_attribute dev_attr_rng_current = {
    .attr = {.name = "rng_current", .mode = 0644}, .show = rng_current_show, .store = rng_current_store};
device_attribute dev_attr_rng_available = {.attr = {.name = "rng_available", .mode = 0444}, .show = rng_available_show};
device_attribute dev_attr_rng_selected = {.attr = {.name = "rng_selected", .mode = 0444}, .show = rng_selected_show};
device_attribute dev_attr_rng_quality = {
    .attr = {.name = "rng_quality", .mode = 0644}, .show = rng_quality_show, .store = rng_quality_store};

attribute* rng_dev_attrs[] = {
    &dev_attr_rng_current.attr,
    &dev_attr_rng_available.attr,
    &dev_attr_rng_selected.attr,
    &dev_attr_rng_quality.attr,
    nullptr,
};

// Attached to the misc device through its groups, so the four controls are created along with it.
const attribute_group rng_dev_group = {.attrs = rng_dev_attrs};
const attribute_group* rng_dev_groups[] = {&rng_dev_group, nullptr};

misc_device hwrng_misc_device = {
    .minor = HWRNG_MINOR,
    .name = "hw_random",
    .fops = &rng_chrdev_ops,
    .list = {},
    .groups = rng_dev_groups,
    .nodename = "hwrng",
    .mode = 0,
};

// ---- Managed registration ---------------------------------------------------------------

void devm_hwrng_release(device*, void* res) { hwrng_unregister(*static_cast<hwrng**>(res)); }

// The record holds a pointer to the source, not the source itself, hence the extra dereference
// before comparing.
int devm_hwrng_match(device*, void* res, void* data)
{
    hwrng** r = static_cast<hwrng**>(res);
    if (WARN_ON(!r || !*r))
        return 0;
    return *r == data;
}

int hwrng_modinit()
{
    // Both buffers must exist before misc_register(), after which the device can be opened and
    // read.
    hwrng_read_buffer = static_cast<u8*>(kmalloc(RNG_BUFFER_SIZE, GFP_KERNEL));
    hwrng_fill_buffer = static_cast<u8*>(kzalloc(RNG_BUFFER_SIZE, GFP_KERNEL));
    if (!hwrng_read_buffer || !hwrng_fill_buffer) {
        // kfree() ignores null, so one path covers the failure of either allocation.
        kfree(hwrng_read_buffer);
        kfree(hwrng_fill_buffer);
        hwrng_read_buffer = hwrng_fill_buffer = nullptr;
        return -ENOMEM;
    }
    int ret = misc_register(&hwrng_misc_device);
    if (ret) {
        kfree(hwrng_read_buffer);
        kfree(hwrng_fill_buffer);
        hwrng_read_buffer = hwrng_fill_buffer = nullptr;
    }
    return ret;
}
fs_initcall(hwrng_modinit);

}  // namespace

// ---- Registration ---------------------------------------------------------------------------

int hwrng_register(hwrng* rng)
{
    if (!rng->name || (!rng->data_read && !rng->read))
        return -EINVAL;

    mutex_lock(&hwrng_mutex);
    // Names must be unique because rng_current selects a source by name.
    for (hwrng& tmp : list_entries<&hwrng::list>(&hwrng_list)) {
        if (strcmp(tmp.name, rng->name) == 0) {
            mutex_unlock(&hwrng_mutex);
            return -EEXIST;
        }
    }
    list_add_tail(&rng->list, &hwrng_list);

    // Starts out completed: a source that is never used can be unregistered without waiting.
    // hwrng_init() re-arms it on first use.
    init_completion(&rng->cleanup_done);
    complete(&rng->cleanup_done);
    init_completion(&rng->dying);

    // A source that states no quality counts as 1024 before the cap. With default_quality at 700,
    // sources giving 0 or 2000 both end at 700, and one giving 300 keeps it.
    u16 quality = rng->quality ? rng->quality : HWRNG_MAX_QUALITY;
    if (quality > HWRNG_MAX_QUALITY)
        quality = HWRNG_MAX_QUALITY;
    if (quality > default_quality)
        quality = default_quality;
    rng->quality = quality;

    // An equal quality does not displace the current source, which agrees with the tie rule of
    // enable_best_rng().
    if (!hwrng_current || (!hwrng_user_selected && rng->quality > hwrng_current->quality)) {
        int err = set_current_rng(rng);
        if (err) {
            // A source that cannot start is not left on the list: its
            // driver frees it after this error.
            list_del(&rng->list);
            mutex_unlock(&hwrng_mutex);
            return err;
        }
        // Taken before the unlock, so the new source cannot be cleaned up while its early sample
        // is read.
        hwrng* tmp = get_current_rng_nolock();
        mutex_unlock(&hwrng_mutex);
        add_early_randomness(tmp);
        put_rng(tmp);
    } else {
        mutex_unlock(&hwrng_mutex);
        // A source without init can be read before it is current.
        if (!rng->init)
            add_early_randomness(rng);
    }
    return 0;
}

void hwrng_unregister(hwrng* rng)
{
    mutex_lock(&hwrng_mutex);
    hwrng* old_rng = hwrng_current;
    // Off the list first, so that enable_best_rng() cannot pick it again.
    list_del(&rng->list);
    // Wakes every sleeper in hwrng_msleep() and hwrng_yield(), and makes later calls for this
    // source return at once.
    complete_all(&rng->dying);
    if (hwrng_current == rng) {
        // When the replacement cannot start, the slot would still hold its reference to the
        // leaving source, and the wait at the end would not finish; it is dropped by hand.
        if (enable_best_rng()) {
            drop_current_rng();
            hwrng_user_selected = false;
        }
    }
    hwrng* new_rng = get_current_rng_nolock();
    task_struct* thread = nullptr;
    // No sources are left. Clearing the slot here tells the thread that its reference is no longer
    // its own to drop.
    if (list_empty(&hwrng_list)) {
        thread = hwrng_fill_thread;
        hwrng_fill_thread = nullptr;
    }
    // The thread takes hwrng_mutex for its references and on its way out, so stopping it with the
    // mutex held would deadlock.
    mutex_unlock(&hwrng_mutex);
    if (thread)
        kthread_stop_put(thread);

    if (new_rng) {
        if (old_rng != new_rng)
            add_early_randomness(new_rng);
        put_rng(new_rng);
    }
    // Returns once the last reader has put the source and its cleanup has run; after that the
    // driver may free it. The mutex must be free here, since those puts need it.
    wait_for_completion(&rng->cleanup_done);
}

int devm_hwrng_register(device* dev, hwrng* rng)
{
    // Allocated before registering, so nothing can fail once the source is live and no rollback is
    // needed.
    auto** ptr = static_cast<hwrng**>(devres_alloc(devm_hwrng_release, sizeof(hwrng*), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    int error = hwrng_register(rng);
    if (error) {
        devres_free(ptr);
        return error;
    }
    *ptr = rng;
    devres_add(dev, ptr);
    return 0;
}

void devm_hwrng_unregister(device* dev, hwrng* rng)
{
    // Finds the record of this source, runs its release function, which unregisters, and frees the
    // record.
    devres_release(dev, devm_hwrng_release, devm_hwrng_match, rng);
}

long hwrng_msleep(hwrng* rng, unsigned int msecs)
{
    // The extra jiffy covers the partly elapsed current one, so the sleep is not shorter than
    // asked. The result is 0 after the full time, positive if the source is being unregistered,
    // and negative on a signal.
    unsigned long timeout = msecs_to_jiffies(msecs) + 1;
    return wait_for_completion_interruptible_timeout(&rng->dying, timeout);
}

// Like hwrng_msleep(), but for a single tick.
long hwrng_yield(hwrng* rng) { return wait_for_completion_interruptible_timeout(&rng->dying, 1); }

}  // namespace orvek
