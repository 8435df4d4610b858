// Terminals: the tty_struct of an open terminal line, its per-file records,
// the locks every part of the TTY layer takes, open and release, reading,
// writing, hang-up and SAK, terminal settings and line control, and the
// controlling terminals of sessions with their job control.
//
// Lock order: tty_mutex, then the tty lock (legacy_mutex), then the
// discipline semaphore (ldisc_sem), then the settings semaphore
// (termios_rwsem); a port's mutex is taken under the tty lock.
#pragma once

#include <orvek/bitops.h>
#include <orvek/compiler.h>
#include <orvek/fs.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/refcount.h>
#include <orvek/rwsem.h>
#include <orvek/termios.h>
#include <orvek/tty_driver.h>
#include <orvek/tty_ldisc.h>
#include <orvek/types.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

namespace orvek {

struct device;
struct fasync_struct;
struct file;
struct inode;
struct pid;
struct serial_icount;
struct task_struct;
struct tty_port;

// Bit numbers of tty_struct::flags (changed with atomic bit operations).
constexpr unsigned TTY_THROTTLED = 0;        // input throttled
constexpr unsigned TTY_IO_ERROR = 1;         // reads and writes fail with -EIO
constexpr unsigned TTY_OTHER_CLOSED = 2;     // the other side of a pseudo-terminal is closed
constexpr unsigned TTY_EXCLUSIVE = 3;        // further opens need the administration capability
constexpr unsigned TTY_DO_WRITE_WAKEUP = 5;  // call the discipline's write_wakeup on room
constexpr unsigned TTY_LDISC_OPEN = 11;      // the discipline is open
constexpr unsigned TTY_PTY_LOCK = 16;        // pseudo-terminal slave locked
constexpr unsigned TTY_NO_WRITE_SPLIT = 17;  // writes are not split into 2048-byte chunks
constexpr unsigned TTY_HUPPED = 18;          // hung up
constexpr unsigned TTY_HUPPING = 19;         // hang-up in progress
constexpr unsigned TTY_LDISC_CHANGING = 20;  // discipline change pending
constexpr unsigned TTY_LDISC_HALTED = 22;    // discipline halted: no flip-buffer delivery

// Values of flow_change.
constexpr int TTY_FLOW_NO_CHANGE = 0;
constexpr int TTY_THROTTLE_SAFE = 1;
constexpr int TTY_UNTHROTTLE_SAFE = 2;

// Size of the tty's name.
constexpr unsigned TTY_NAME_LEN = 64;

// One open terminal line: it lives from the first open of a line until the
// last file on it (and the last kernel user) is gone; the last tty_kref_put
// frees it from a work item.
struct tty_struct {
    refcount_t kref;
    int index;  // line within the driver
    device* dev;  // the line's class device, with a reference, or null
    tty_driver* driver;  // with a driver reference
    tty_port* port;
    const tty_driver_ops* ops;
    tty_ldisc* ldisc;  // null after a hang-up or release; under ldisc_sem
    ld_semaphore ldisc_sem;
    mutex atomic_write_lock;  // serialises writers and break sending
    mutex legacy_mutex;  // the tty lock
    mutex throttle_mutex;  // serialises throttle and unthrottle
    rw_semaphore termios_rwsem;  // guards termios and termios_locked
    mutex winsize_mutex;  // guards winsize
    kernel_termios termios;
    kernel_termios termios_locked;  // nonzero bits and bytes may not change
    char name[TTY_NAME_LEN];
    unsigned long flags;  // TTY_* bits
    int count;  // opens: files plus kernel opens; under the tty lock
    unsigned int input_room;
    struct winsize winsize;
    bool flow_stopped;  // flow state: changed with interrupts disabled
    bool flow_tcooff;
    pid* pgrp;     // foreground process group, with a reference
    pid* session;  // session of the controlling terminal, with a reference
    u8 packet_status;
    bool packet_mode;
    bool hw_flow_stopped;
    bool closing;
    int flow_change;
    tty_struct* link;  // the other side of a pseudo-terminal pair
    fasync_struct* fasync_list;
    wait_queue_head write_wait;
    wait_queue_head read_wait;
    work_struct hangup_work;  // do_tty_hangup; release_one_tty after the last put
    void* disc_data;
    void* driver_data;
    int write_buf_size;
    u8* write_buf;
    list_head tty_files;  // tty_file_record::list; under the tty lock
    work_struct sak_work;
};

// One per open file, the file's private data.
struct tty_file_record {
    tty_struct* tty;
    file* filp;
    list_head list;  // in tty->tty_files
};

// Guards the driver list, every driver's ttys table, open and the final
// release.
extern struct mutex tty_mutex;

ORVEK_C_BEGIN
// ---- Drivers, device numbers, start-up ----------------------------------------

// The tty's name, or "NULL tty" for none.
const char* tty_name(const tty_struct* tty);
// The driver's name prefix, or "" without a tty or driver.
const char* tty_driver_name(const tty_struct* tty);
dev_t tty_devnum(tty_struct* tty);
// True when the file was hung up (its operations are the hung-up table).
bool tty_hung_up_p(file* filp);
// The start-up of the TTY layer by the character-device start-up: the
// "dev/tty" sysctls, /dev/tty and /dev/console.
int tty_init();
// The console list changed: notifies readers of the console device's
// "active" attribute.
void console_sysfs_notify();

// ---- Locks, references, open and release ----------------------------------------

// The tty lock; tty_lock and tty_unlock also take and drop a reference.
void tty_lock(tty_struct* tty);
// 0, or -EINTR when a signal interrupted the wait.
int tty_lock_interruptible(tty_struct* tty);
void tty_unlock(tty_struct* tty);
// For the second tty of a pair: nothing when tty is null or its own link.
void tty_lock_slave(tty_struct* tty);
void tty_unlock_slave(tty_struct* tty);
void tty_set_lock_subclass(tty_struct* tty);
// Drops a reference (null allowed); the last queues the deferred free.
void tty_kref_put(tty_struct* tty);

// Creates the tty of a line, locked (caller holds tty_mutex): the tty or an
// error pointer.
tty_struct* tty_init_dev(tty_driver* driver, int idx);
int tty_standard_install(tty_driver* driver, tty_struct* tty);
void tty_init_termios(tty_struct* tty);
void tty_save_termios(tty_struct* tty);
// In-kernel opens by device number. Exclusive: a new tty, locked (caller
// unlocks), marking its port kernel-opened, or -EBUSY when the line is open;
// shared: the existing tty with a reference, null, or an error.
tty_struct* tty_kopen_exclusive(dev_t device);
tty_struct* tty_kopen_shared(dev_t device);
void tty_kclose(tty_struct* tty);
// The final part of a release: the discipline, pending work, the tables.
void tty_release_struct(tty_struct* tty, int idx);
// Per-file records, for the pseudo-terminal master's own open.
[[nodiscard]] int tty_alloc_file(file* filp);
void tty_add_file(tty_struct* tty, file* filp);
void tty_free_file(file* filp);
// Reports (only) a count that differs from the open files and kernel opens.
void check_tty_count(tty_struct* tty, const char* routine);
// The open and release operations of the tty file tables.
int tty_open(inode* ino, file* filp);
int tty_release(inode* ino, file* filp);

// ---- Read, write, ioctl, hang-up and SAK ------------------------------------------

// Output room became available: the discipline's write_wakeup (with
// TTY_DO_WRITE_WAKEUP) and the writers on write_wait.
void tty_wakeup(tty_struct* tty);
void stop_tty(tty_struct* tty);
void start_tty(tty_struct* tty);
// The same with interrupts already disabled.
void __stop_tty(tty_struct* tty);
void __start_tty(tty_struct* tty);
int tty_put_char(tty_struct* tty, u8 ch);
int tty_send_xchar(tty_struct* tty, u8 ch);
// 0, -EAGAIN (non-blocking and busy) or -ERESTARTSYS.
int tty_write_lock(tty_struct* tty, bool ndelay);
void tty_write_unlock(tty_struct* tty);
int tty_do_resize(tty_struct* tty, winsize* ws);
int tty_get_icount(tty_struct* tty, serial_icount* icount);
// Asynchronous (from hangup_work) and synchronous hang-ups; null ignored.
void tty_hangup(tty_struct* tty);
void tty_vhangup(tty_struct* tty);
// Hangs up the caller's controlling terminal, if it has one.
void tty_vhangup_self();
// A synchronous hang-up that also signals as for an exiting session leader.
void tty_vhangup_session(tty_struct* tty);
// Queues the secure attention key's work (callable from interrupts).
void do_SAK(tty_struct* tty);
void __do_SAK(tty_struct* tty);
// TIOCGPTPEER: opens the slave of the pseudo-terminal master behind master
// with the open flags: a new descriptor, or -EIO for any other tty.
int ptm_open_peer(file* master, tty_struct* tty, int flags);

// ---- Terminal settings and line control -----------------------------------------------

int tty_set_termios(tty_struct* tty, kernel_termios* new_termios);
// The mode ioctls: a result, or -ENOIOCTLCMD for another command.
int tty_mode_ioctl(tty_struct* tty, unsigned int cmd, unsigned long arg);
int n_tty_ioctl_helper(tty_struct* tty, unsigned int cmd, unsigned long arg);
int tty_perform_flush(tty_struct* tty, unsigned long arg);
// The same, the caller holding a discipline reference.
int __tty_perform_flush(tty_struct* tty, unsigned long arg);
int tty_throttle_safe(tty_struct* tty);
int tty_unthrottle_safe(tty_struct* tty);
void tty_unthrottle(tty_struct* tty);
// Waits for the driver to drain its output; timeout in ticks, 0 no limit.
void tty_wait_until_sent(tty_struct* tty, long timeout);
unsigned int tty_chars_in_buffer(tty_struct* tty);
unsigned int tty_write_room(tty_struct* tty);
void tty_driver_flush_buffer(tty_struct* tty);
void tty_termios_copy_hw(kernel_termios* new_termios, const kernel_termios* old);
bool tty_termios_hw_change(const kernel_termios* a, const kernel_termios* b);
unsigned char tty_get_char_size(unsigned int cflag);
unsigned char tty_get_frame_size(unsigned int cflag);
speed_t tty_termios_baud_rate(const kernel_termios* termios);
speed_t tty_termios_input_baud_rate(const kernel_termios* termios);
void tty_termios_encode_baud_rate(kernel_termios* termios, speed_t ibaud, speed_t obaud);
void tty_encode_baud_rate(tty_struct* tty, speed_t ibaud, speed_t obaud);
int user_termio_to_kernel_termios(kernel_termios* k, const termio __user* u);
int kernel_termios_to_user_termio(termio __user* u, const kernel_termios* k);
int user_termios_to_kernel_termios(kernel_termios* k, const kernel_termios __user* u);
int kernel_termios_to_user_termios(kernel_termios __user* u, const kernel_termios* k);

// ---- Controlling terminals and job control ----------------------------------------------

// The background check: 0, -EIO or -ERESTARTSYS (signal sent to the
// caller's process group).
int tty_check_change(tty_struct* tty);
int __tty_check_change(tty_struct* tty, int sig);
// The caller's controlling terminal with a reference, or null.
tty_struct* get_current_tty();
// The foreground process group with a reference, or null.
pid* tty_get_pgrp(tty_struct* tty);
void tty_open_proc_set_tty(file* filp, tty_struct* tty);
// Detaches p's process from its controlling terminal.
void proc_clear_tty(task_struct* p);
void session_clear_tty(pid* session);
void disassociate_ctty(int on_exit);
// Returns the number of controlling-terminal references it cleared.
int tty_signal_session_leader(tty_struct* tty, int exit_session);
long tty_jobctrl_ioctl(tty_struct* tty, tty_struct* real_tty, file* filp, unsigned int cmd, unsigned long arg);
ORVEK_C_END

inline tty_struct* tty_kref_get(tty_struct* tty)
{
    if (tty)
        refcount_inc(&tty->kref);
    return tty;
}

// The file's tty, through its per-file record.
inline tty_struct* file_tty(file* filp) { return static_cast<tty_file_record*>(filp->private_data)->tty; }

inline bool tty_io_error(tty_struct* tty) { return test_bit(TTY_IO_ERROR, &tty->flags); }
inline bool tty_throttled(tty_struct* tty) { return test_bit(TTY_THROTTLED, &tty->flags); }

}  // namespace orvek
