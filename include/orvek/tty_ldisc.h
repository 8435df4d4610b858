// Line disciplines: what sits between a tty's file operations and its
// driver. Disciplines register by number (0 to 30); each usable tty has one
// bound instance, reached through the line-discipline semaphore, which lets
// many users hold a reference while a change waits for all of them to leave.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/poll.h>
#include <orvek/termios.h>
#include <orvek/types.h>

namespace orvek {

struct file;
struct module;
struct tty_struct;

// The line-discipline semaphore: a writer-preferring read/write semaphore
// with time-outs. The low 16 bits of count are the active holders (readers,
// or 1 for a writer); the word goes negative by 0x10000 for each waiter. The
// lists change with interrupts disabled.
struct ld_semaphore {
    atomic_t count;
    unsigned int wait_readers;
    list_head reader_list;  // waiting readers, oldest first
    list_head writer_list;  // waiting writers, oldest first
};
using ldsem = ld_semaphore;

constexpr int LDSEM_ACTIVE_MASK = 0x0000FFFF;
constexpr int LDSEM_UNLOCKED = 0;
constexpr int LDSEM_ACTIVE_BIAS = 1;
constexpr int LDSEM_WAIT_BIAS = -0x10000;
constexpr int LDSEM_READ_BIAS = LDSEM_ACTIVE_BIAS;
constexpr int LDSEM_WRITE_BIAS = LDSEM_WAIT_BIAS + LDSEM_ACTIVE_BIAS;

// A discipline's operations (one constant table per discipline).
struct tty_ldisc_ops {
    const char* name;
    int num;
    int (*open)(tty_struct* tty);
    void (*close)(tty_struct* tty);
    void (*flush_buffer)(tty_struct* tty);
    // Up to nr bytes into buf; *cookie non-null asks to be called again;
    // offset is the number of bytes this read copied so far.
    ssize_t (*read)(tty_struct* tty, file* filp, u8* buf, size_t nr, void** cookie, unsigned long offset);
    ssize_t (*write)(tty_struct* tty, file* filp, const u8* buf, size_t nr);
    // -ENOIOCTLCMD: not a command of the discipline.
    int (*ioctl)(tty_struct* tty, unsigned int cmd, unsigned long arg);
    int (*compat_ioctl)(tty_struct* tty, unsigned int cmd, unsigned long arg);
    void (*set_termios)(tty_struct* tty, const kernel_termios* old);
    __poll_t (*poll)(tty_struct* tty, file* filp, poll_table_struct* wait);
    void (*hangup)(tty_struct* tty);
    // fp: one flag byte per character, or null for all normal.
    void (*receive_buf)(tty_struct* tty, const u8* cp, const u8* fp, size_t count);
    void (*write_wakeup)(tty_struct* tty);
    void (*dcd_change)(tty_struct* tty, bool active);
    // Returns the number of characters taken (preferred over receive_buf).
    size_t (*receive_buf2)(tty_struct* tty, const u8* cp, const u8* fp, size_t count);
    // Shows characters not yet handed over (flow-control characters).
    void (*lookahead_buf)(tty_struct* tty, const u8* cp, const u8* fp, size_t count);
    module* owner;
};
static_assert(sizeof(tty_ldisc_ops) == 18 * sizeof(void*));

// One bound discipline instance of a tty.
struct tty_ldisc {
    const tty_ldisc_ops* ops;
    tty_struct* tty;
};

ORVEK_C_BEGIN
// Registry. tty_register_ldisc: 0, or -EINVAL for a number outside 0 to 30.
int tty_register_ldisc(const tty_ldisc_ops* new_ldisc);
void tty_unregister_ldisc(const tty_ldisc_ops* ldisc);

// References to a tty's discipline (the read side of ldisc_sem).
// tty_ldisc_ref_wait waits without limit; tty_ldisc_ref only takes it at
// once. Both return null when the tty has no discipline.
tty_ldisc* tty_ldisc_ref_wait(tty_struct* tty);
tty_ldisc* tty_ldisc_ref(tty_struct* tty);
void tty_ldisc_deref(tty_ldisc* ld);

// The write side, marking a change pending and the discipline halted:
// 0 or -EBUSY when timeout (ticks) ran out.
[[nodiscard]] int tty_ldisc_lock(tty_struct* tty, unsigned long timeout);
void tty_ldisc_unlock(tty_struct* tty);

// The set-discipline ioctl.
int tty_set_ldisc(tty_struct* tty, int disc);
// Replaces the discipline by number disc (caller holds ldisc_sem for
// writing): 0 or an error, the tty then without a discipline.
int tty_ldisc_reinit(tty_struct* tty, int disc);
// First open: opens the tty's discipline (and o_tty's, when given).
int tty_ldisc_setup(tty_struct* tty, tty_struct* o_tty);
// Final close: closes and drops the disciplines of tty and its link.
void tty_ldisc_release(tty_struct* tty);
// Hang-up: flushes and closes the discipline; with reinit a fresh one is
// opened (a console still has the tty open).
void tty_ldisc_hangup(tty_struct* tty, bool reinit);
// Allocation: an unopened instance of discipline 0 (0 or an error).
int tty_ldisc_init(tty_struct* tty);
// Freeing: drops what is left.
void tty_ldisc_deinit(tty_struct* tty);
// Flushes the flip buffer and the discipline's input.
void tty_ldisc_flush(tty_struct* tty);

// The default discipline "n_tty": n_tty_init registers it as number 0 (at
// console start-up, before any console is used); n_tty_inherit_ops copies
// its operations, without an owner, for a discipline that reuses them.
void n_tty_init();
// Registers the null discipline, number 27, whose reads and writes fail with
// -EOPNOTSUPP (a device initcall).
int n_null_init();
void n_tty_inherit_ops(tty_ldisc_ops* ops);

// The semaphore. The down calls return 1 (held) or 0 (timed out); timeout
// in ticks, MAX_SCHEDULE_TIMEOUT for none.
void __init_ldsem(ld_semaphore* sem, const char* name, void* key);
int ldsem_down_read(ld_semaphore* sem, long timeout);
int ldsem_down_read_trylock(ld_semaphore* sem);
void ldsem_up_read(ld_semaphore* sem);
int ldsem_down_write(ld_semaphore* sem, long timeout);
void ldsem_up_write(ld_semaphore* sem);
ORVEK_C_END

}  // namespace orvek
