// The verifier log: fixed and rotating user buffers, the true size, the
// in-place straightening of a rotated buffer, and bpf_log for the BTF
// checks of other subsystems.
//
// Positions are logical: in the rotating mode the byte at position p lies at
// p modulo the buffer size, in the fixed mode at p. The log keeps the
// largest end position ever reached (plus the terminating zero), which is
// the size a buffer would have needed to hold every message.
#include <orvek/bpf_verifier.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/kernel.h>
#include <orvek/math64.h>
#include <orvek/printk.h>
#include <orvek/sprintf.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

bool bpf_verifier_log_attr_valid(const bpf_verifier_log* log)
{
    // A buffer needs a size and a size needs a buffer.
    if (!!log->ubuf != !!log->len_total)
        return false;
    // A buffer given with level 0 would receive nothing.
    if (log->ubuf && log->level == 0)
        return false;
    if (log->level & ~BPF_LOG_MASK)
        return false;
    if (log->len_total > BPF_LOG_MAX_SIZE)
        return false;
    return true;
}

bool bpf_vlog_fixed(const bpf_verifier_log* log) { return log->level & BPF_LOG_FIXED; }

u32 u64_mod(u64 v, u32 d)
{
    u32 rem;
    div_u64_rem(v, d, &rem);
    return rem;
}

void bpf_vlog_update_len_max(bpf_verifier_log* log, u32 add_len)
{
    // The end position plus the terminating zero, saturating.
    u64 len = log->end_pos + add_len;
    if (len > U32_MAX)
        len = U32_MAX;
    if (len > log->len_max)
        log->len_max = u32(len);
}

// Reverses the user bytes [start, end) through the staging buffer, 512
// bytes from each end at a time; -EFAULT on a failed copy.
int bpf_vlog_reverse_ubuf(bpf_verifier_log* log, u32 start, u32 end)
{
    char* buf = log->kbuf;
    char* lbuf = buf;
    char* rbuf = buf + sizeof(log->kbuf) / 2;
    while (end - start > 1) {
        u32 nn = min(u32(sizeof(log->kbuf) / 2), (end - start) / 2);
        if (copy_from_user(lbuf, log->ubuf + start, nn) || copy_from_user(rbuf, log->ubuf + end - nn, nn))
            return -EFAULT;
        for (u32 i = 0; i < nn / 2; i++) {
            char c = lbuf[i];
            lbuf[i] = lbuf[nn - 1 - i];
            lbuf[nn - 1 - i] = c;
            c = rbuf[i];
            rbuf[i] = rbuf[nn - 1 - i];
            rbuf[nn - 1 - i] = c;
        }
        if (copy_to_user(log->ubuf + start, rbuf, nn) || copy_to_user(log->ubuf + end - nn, lbuf, nn))
            return -EFAULT;
        start += nn;
        end -= nn;
    }
    return 0;
}

}  // namespace

int bpf_vlog_init(bpf_verifier_log* log, u32 log_level, char* log_buf, u32 log_size)
{
    log->level = log_level;
    log->ubuf = log_buf;
    log->len_total = log_size;
    log->start_pos = 0;
    log->end_pos = 0;
    log->len_max = 0;
    if (!bpf_verifier_log_attr_valid(log))
        return -EINVAL;
    return 0;
}

void bpf_verifier_vlog(bpf_verifier_log* log, const char* fmt, va_list args)
{
    u64 cur_pos;
    u32 new_n, n;

    n = u32(vscnprintf(log->kbuf, BPF_VERIFIER_TMP_LOG_SIZE, fmt, args));

    if (log->level == BPF_LOG_KERNEL) {
        bool newline = n > 0 && log->kbuf[n - 1] == '\n';
        printk(KERN_ERR "BPF: %s%s", log->kbuf, newline ? "" : "\n");
        return;
    }

    n += 1;  // the terminating zero
    bpf_vlog_update_len_max(log, n);

    if (bpf_vlog_fixed(log)) {
        // Keep the beginning: what does not fit is cut, still terminated.
        if (log->end_pos < log->len_total) {
            new_n = u32(min(u64(log->len_total) - log->end_pos, u64(n)));
            log->kbuf[new_n - 1] = '\0';
        } else {
            new_n = 0;
        }
        cur_pos = log->end_pos;
        log->end_pos += n - 1;
        if (log->ubuf && new_n && copy_to_user(log->ubuf + cur_pos, log->kbuf, new_n))
            goto fail;
        return;
    }

    {
        // Keep the end: the buffer is a ring over the logical positions.
        u64 new_end = log->end_pos + n;
        if (new_end - log->start_pos >= log->len_total)
            log->start_pos = new_end - log->len_total;
        log->end_pos = new_end - 1;
        if (!log->ubuf)
            return;

        new_n = min(n, log->len_total);
        cur_pos = new_end - new_n;
        u32 buf_start = u64_mod(cur_pos, log->len_total);
        u32 buf_end = u64_mod(new_end, log->len_total);
        if (buf_end == 0)
            buf_end = log->len_total;

        if (buf_start < buf_end) {
            if (copy_to_user(log->ubuf + buf_start, log->kbuf + n - new_n, buf_end - buf_start))
                goto fail;
        } else {
            // The message wraps around the end of the buffer.
            if (copy_to_user(log->ubuf + buf_start, log->kbuf + n - new_n, log->len_total - buf_start))
                goto fail;
            if (copy_to_user(log->ubuf, log->kbuf + n - buf_end, buf_end))
                goto fail;
        }
        return;
    }
fail:
    log->ubuf = nullptr;
}

void bpf_log(bpf_verifier_log* log, const char* fmt, ...)
{
    if (!log || !log->level)
        return;
    va_list args;
    va_start(args, fmt);
    bpf_verifier_vlog(log, fmt, args);
    va_end(args);
}

void bpf_verifier_log_write(bpf_verifier_env* env, const char* fmt, ...)
{
    if (!env->log.level)
        return;
    va_list args;
    va_start(args, fmt);
    bpf_verifier_vlog(&env->log, fmt, args);
    va_end(args);
}

void bpf_vlog_reset(bpf_verifier_log* log, u64 new_pos)
{
    if (WARN_ON_ONCE(log && new_pos > log->end_pos))
        return;
    if (!log || log->level == 0 || log->level == BPF_LOG_KERNEL)
        return;

    log->end_pos = new_pos;
    if (log->end_pos < log->start_pos)
        log->start_pos = log->end_pos;
    if (!log->ubuf)
        return;

    // The zero keeps the buffer a valid string at the new end: in the
    // fixed mode the end itself (one past it would leave the first dropped
    // character in the text).
    u64 pos;
    if (bpf_vlog_fixed(log))
        pos = log->end_pos;
    else
        pos = u64_mod(new_pos, log->len_total);
    if (pos < log->len_total && put_user(char(0), log->ubuf + pos))
        log->ubuf = nullptr;
}

int bpf_vlog_finalize(bpf_verifier_log* log, u32* log_size_actual)
{
    *log_size_actual = 0;
    if (!log || log->level == 0 || log->level == BPF_LOG_KERNEL)
        return 0;

    if (log->ubuf && log->start_pos) {
        // Text was dropped, so the ring is full and starts at start_pos:
        // rotating it left by that much, by three reversals, puts the
        // oldest kept byte first.
        u32 sublen = log->len_total - u64_mod(log->start_pos, log->len_total);
        int err = bpf_vlog_reverse_ubuf(log, 0, log->len_total);
        if (!err)
            err = bpf_vlog_reverse_ubuf(log, 0, sublen);
        if (!err)
            err = bpf_vlog_reverse_ubuf(log, sublen, log->len_total);
        if (err)
            log->ubuf = nullptr;
    }

    *log_size_actual = log->len_max;

    // A copy failed on the way.
    if (!!log->ubuf != !!log->len_total)
        return -EFAULT;
    // Something did not fit.
    if (log->ubuf && log->len_max > log->len_total)
        return -ENOSPC;
    return 0;
}

EXPORT_SYMBOL(bpf_log);
EXPORT_SYMBOL(bpf_verifier_log_write);

}  // namespace orvek
