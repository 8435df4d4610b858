// The random generator's user-space face: the devices "random" and
// "urandom", getrandom, the entropy ioctls and the "kernel/random" sysctls.
// Output to user space comes from a per-request ChaCha20 state whose key
// words are overwritten before any byte is copied out, so the state held
// while copying is not the generator's key.
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/fasync.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/jiffies.h>
#include <orvek/moduleparam.h>
#include <orvek/page_layout.h>
#include <orvek/poll.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>
#include <orvek/sysctl.h>
#include <orvek/uaccess.h>
#include <orvek/uio.h>
#include <orvek/uuid.h>
#include <orvek/wait.h>
#include <orvek/splice.h>

#include "random_internal.h"

namespace orvek {

namespace {

// Nonzero: every uninitialised urandom read is reported.
int ratelimit_disable;
module_param_prefixed("random.", ratelimit_disable, ratelimit_disable, int, 0644);

// Notices left for uninitialised urandom reads in this boot.
int urandom_warnings_left = 10;

// Mixes the iterator's bytes into the pool without credit: the bytes mixed,
// or -EFAULT when none could be read.
ssize_t write_pool_user(iov_iter* iter)
{
    if (!iov_iter_count(iter))
        return 0;
    u8 block[BLAKE2S_BLOCK_SIZE];
    size_t ret = 0;
    for (;;) {
        size_t copied = _copy_from_iter(block, sizeof block, iter);
        ret += copied;
        mix_pool_bytes(block, copied);
        if (!iov_iter_count(iter) || copied != sizeof block)
            break;
        static_assert(PAGE_SIZE % sizeof block == 0);
        if (ret % PAGE_SIZE == 0) {
            if (signal_pending(current))
                break;
            cond_resched();
        }
    }
    memzero_explicit(block, sizeof block);
    return ret ? ssize_t(ret) : -EFAULT;
}

ssize_t random_read_iter(kiocb* iocb, iov_iter* iter)
{
    if (!crng_ready() &&
        ((iocb->ki_flags & (IOCB_NOWAIT | IOCB_NOIO)) || (iocb->ki_filp->f_flags & O_NONBLOCK)))
        return -EAGAIN;
    int ret = wait_for_random_bytes();
    if (ret)
        return ret;
    return get_random_bytes_user(iter);
}

ssize_t urandom_read_iter(kiocb*, iov_iter* iter)
{
    if (!crng_ready())
        try_to_generate_entropy();
    if (!crng_ready()) {
        if (!ratelimit_disable && urandom_warnings_left <= 0)
            ++urandom_warning_limit.missed;
        else if (ratelimit_disable || __ratelimit(&urandom_warning_limit)) {
            --urandom_warnings_left;
            pr_notice("random: %s: uninitialized urandom read (%zu bytes read)\n", current->comm,
                      iov_iter_count(iter));
        }
    }
    return get_random_bytes_user(iter);
}

ssize_t random_write_iter(kiocb*, iov_iter* iter) { return write_pool_user(iter); }

// Readable once ready; before that only writable.
__poll_t random_poll(file* f, poll_table* wait)
{
    poll_wait(f, &rng_init_waitq, wait);
    return crng_ready() ? EPOLLIN | EPOLLRDNORM : EPOLLOUT | EPOLLWRNORM;
}

int random_fasync(int fd, file* f, int on) { return fasync_helper(fd, f, on, &rng_fasync_list); }

long random_ioctl(file*, unsigned int cmd, unsigned long arg)
{
    int __user* p = reinterpret_cast<int __user*>(arg);
    int ent_count;
    switch (cmd) {
    case RNDGETENTCNT:
        if (put_user(int(READ_ONCE(rng.input_pool.init_bits)), p))
            return -EFAULT;
        return 0;
    case RNDADDTOENTCNT:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (get_user(ent_count, p))
            return -EFAULT;
        if (ent_count < 0)
            return -EINVAL;
        credit_init_bits(size_t(ent_count));
        return 0;
    case RNDADDENTROPY: {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (get_user(ent_count, p++))
            return -EFAULT;
        if (ent_count < 0)
            return -EINVAL;
        int len;
        if (get_user(len, p++))
            return -EFAULT;
        iov_iter iter;
        int err = import_ubuf(ITER_SOURCE, p, size_t(unsigned(len)), &iter);
        if (err)
            return err;
        ssize_t ret = write_pool_user(&iter);
        if (ret < 0)
            return ret;
        // Entropy is credited only for bytes that were all mixed.
        if (size_t(ret) != size_t(unsigned(len)))
            return -EFAULT;
        credit_init_bits(size_t(ent_count));
        return 0;
    }
    case RNDZAPENTCNT:
    case RNDCLEARPOOL:
        // The pool is never emptied on request: its credit only grows.
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        return 0;
    case RNDRESEEDCRNG:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (!crng_ready())
            return -ENODATA;
        crng_reseed(nullptr);
        return 0;
    default:
        return -EINVAL;
    }
}

}  // namespace

const file_operations random_fops = {
    .poll = random_poll,
    .unlocked_ioctl = random_ioctl,
    .llseek = noop_llseek,
    .read_iter = random_read_iter,
    .write_iter = random_write_iter,
    .fasync = random_fasync,
    .splice_read = copy_splice_read,
    .splice_write = iter_file_splice_write,
};

const file_operations urandom_fops = {
    .unlocked_ioctl = random_ioctl,
    .llseek = noop_llseek,
    .read_iter = urandom_read_iter,
    .write_iter = random_write_iter,
    .fasync = random_fasync,
    .splice_read = copy_splice_read,
    .splice_write = iter_file_splice_write,
};

ssize_t get_random_bytes_user(iov_iter* iter)
{
    if (!iov_iter_count(iter))
        return 0;
    u32 chacha_state[CHACHA_STATE_WORDS];
    u8 block[CHACHA_BLOCK_SIZE];
    size_t ret = 0;
    // The state's own key words take the 32 fresh bytes.
    crng_make_state(chacha_state, reinterpret_cast<u8*>(&chacha_state[4]), CHACHA_KEY_SIZE);
    if (iov_iter_count(iter) <= CHACHA_KEY_SIZE) {
        ret = _copy_to_iter(&chacha_state[4], CHACHA_KEY_SIZE, iter);
    } else {
        for (;;) {
            chacha_block_generic(chacha_state, block, 20);
            if (chacha_state[12] == 0)
                ++chacha_state[13];
            size_t copied = _copy_to_iter(block, sizeof block, iter);
            ret += copied;
            if (!iov_iter_count(iter) || copied != sizeof block)
                break;
            static_assert(PAGE_SIZE % sizeof block == 0);
            if (ret % PAGE_SIZE == 0) {
                if (signal_pending(current))
                    break;
                cond_resched();
            }
        }
        memzero_explicit(block, sizeof block);
    }
    memzero_explicit(chacha_state, sizeof chacha_state);
    return ret ? ssize_t(ret) : -EFAULT;
}

long sys_getrandom(pt_regs* regs)
{
    void __user* ubuf = reinterpret_cast<void __user*>(syscall_arg(regs, 0));
    size_t len = syscall_arg(regs, 1);
    unsigned int flags = unsigned(syscall_arg(regs, 2));
    if (flags & ~(GRND_NONBLOCK | GRND_RANDOM | GRND_INSECURE))
        return -EINVAL;
    // GRND_INSECURE asks for no wait at all, GRND_RANDOM for the strictest
    // source: together they contradict each other.
    if ((flags & (GRND_INSECURE | GRND_RANDOM)) == (GRND_INSECURE | GRND_RANDOM))
        return -EINVAL;
    if (!crng_ready() && !(flags & GRND_INSECURE)) {
        if (flags & GRND_NONBLOCK)
            return -EAGAIN;
        int ret = wait_for_random_bytes();
        if (ret)
            return ret;
    }
    iov_iter iter;
    int ret = import_ubuf(ITER_DEST, ubuf, len, &iter);
    if (ret)
        return ret;
    return get_random_bytes_user(&iter);
}

// ---- kernel/random ----

namespace {

int sysctl_poolsize = int(POOL_BITS);
int sysctl_random_write_wakeup_bits = int(POOL_READY_BITS);
int sysctl_random_min_urandom_seed = int(CRNG_RESEED_INTERVAL / HZ);
// The boot's identity, made at its first read.
u8 sysctl_bootid[UUID_SIZE];

}  // namespace

// A UUID as text: the table's (made once) or, without data, a fresh one.
int proc_do_uuid(ctl_table* table, int write, void* buf, size_t* lenp, loff_t* ppos)
{
    if (write)
        return -EPERM;
    u8 tmp_uuid[UUID_SIZE];
    u8* uuid = static_cast<u8*>(table->data);
    if (!uuid) {
        uuid = tmp_uuid;
        generate_random_uuid(uuid);
    } else if (!uuid[8]) {
        // A generated UUID always has the variant bit of byte 8 set.
        generate_random_uuid(uuid);
    }
    char uuid_string[UUID_STRING_LEN + 1];
    snprintf(uuid_string, sizeof uuid_string, "%pU", uuid);
    ctl_table fake_table = {.procname = table->procname, .data = uuid_string, .maxlen = int(UUID_STRING_LEN),
                            .mode = table->mode, .proc_handler = nullptr, .extra1 = nullptr, .extra2 = nullptr};
    return proc_dostring(&fake_table, 0, buf, lenp, ppos);
}

// Read as an int; a write is accepted and changes nothing.
int proc_do_rointvec(ctl_table* table, int write, void* buf, size_t* lenp, loff_t* ppos)
{
    return write ? 0 : proc_dointvec(table, 0, buf, lenp, ppos);
}

namespace {

ctl_table random_table[] = {
    {.procname = "poolsize", .data = &sysctl_poolsize, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec},
    {.procname = "entropy_avail", .data = &rng.input_pool.init_bits, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec},
    {.procname = "write_wakeup_threshold", .data = &sysctl_random_write_wakeup_bits, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_do_rointvec},
    {.procname = "urandom_min_reseed_secs", .data = &sysctl_random_min_urandom_seed, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_do_rointvec},
    {.procname = "boot_id", .data = sysctl_bootid, .maxlen = UUID_SIZE, .mode = 0444, .proc_handler = proc_do_uuid},
    {.procname = "uuid", .maxlen = UUID_SIZE, .mode = 0444, .proc_handler = proc_do_uuid},
};

}  // namespace

int random_sysctls_init()
{
    register_sysctl_init("kernel/random", random_table, "random_table");
    return 0;
}
device_initcall(random_sysctls_init);

}  // namespace orvek
