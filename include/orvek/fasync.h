// Asynchronous I/O notification: the owner of an open file that receives
// its I/O signals, and the lists of files that an object generating events
// (a pipe, a socket, a terminal, a notification group) signals when I/O
// becomes possible.
//
// The owner record and each list entry are read and changed with local
// interrupts disabled: kill_fasync may run in interrupt context, and with
// one processor that is the whole of their locking. List entries are
// published at the head and freed after an RCU grace period, so a walker
// under RCU never meets freed memory.
#pragma once

#include <orvek/compiler.h>
#include <orvek/sched.h>
#include <orvek/types.h>
#include <orvek/uidgid.h>

// The host C library names the si_code values of I/O signals; they are
// hidden here and restored at the end.
#pragma push_macro("POLL_IN")
#undef POLL_IN
#pragma push_macro("POLL_OUT")
#undef POLL_OUT
#pragma push_macro("POLL_MSG")
#undef POLL_MSG
#pragma push_macro("POLL_ERR")
#undef POLL_ERR
#pragma push_macro("POLL_PRI")
#undef POLL_PRI
#pragma push_macro("POLL_HUP")
#undef POLL_HUP

namespace orvek {

struct file;
struct pid;

// The signal owner of an open file (file::f_owner).
struct fown_struct {
    struct pid* pid;             // counted reference to the owner's pid, or null: no owner
    ::orvek::pid_type pid_type;  // one thread, a process, a process group or a session
    kuid_t uid;                  // real and effective uid of the task that set the owner;
    kuid_t euid;                 //   kept when the owner is cleared
    int signum;                  // the signal to send; 0: plain SIGIO
};

constexpr int FASYNC_MAGIC = 0x4601;

// One file on one notification list.
struct fasync_struct {
    int magic;               // always FASYNC_MAGIC
    int fa_fd;               // the descriptor reported in the signal
    fasync_struct* fa_next;  // the next entry (RCU-published)
    file* fa_file;           // the file; cleared before the entry is unlinked
    rcu_callback fa_rcu;     // frees the entry after a grace period
};

// The si_code values of a queued I/O signal: what became possible.
constexpr int POLL_IN = 1;
constexpr int POLL_OUT = 2;
constexpr int POLL_MSG = 3;
constexpr int POLL_ERR = 4;
constexpr int POLL_PRI = 5;
constexpr int POLL_HUP = 6;

ORVEK_C_BEGIN
// Creates the "fasync_cache" slab once (the first fasync_alloc calls it);
// fatal on failure.
int fcntl_init();

// Sets the owner of f to pid (referenced here; null clears it) of the given
// type, recording the caller's uid and euid. Without force an owner already
// set stays.
void __f_setown(file* f, struct pid* pid, pid_type type, int force);
// F_SETOWN: who > 0 a process, who < 0 the process group -who, 0 none:
// 0, -EINVAL (INT_MIN) or -ESRCH (no such pid in the caller's namespace).
int f_setown(file* f, int who, int force);
// Clears the owner.
void f_delown(file* f);
// The owner's number in the caller's namespace, negated for a process
// group; 0 when no owner is set or no task has it.
int f_getown(file* f);

// Puts f (registered as fd) on the list (on != 0) or takes it off (on == 0),
// setting or clearing FASYNC in f_flags: 1 when the list changed, 0 when
// it did not, -ENOMEM. Process context.
int fasync_helper(int fd, file* f, int on, fasync_struct** fapp);
fasync_struct* fasync_alloc();
void fasync_free(fasync_struct* entry);
// Links new_entry for f unless f is already on the list, whose entry then
// only takes fd: the existing entry (new_entry is then unused) or null.
fasync_struct* fasync_insert_entry(int fd, file* f, fasync_struct** fapp, fasync_struct* new_entry);
// Unlinks the entry of f: 1 when there was one, else 0.
int fasync_remove_entry(file* f, fasync_struct** fapp);

// The walk of a list that is not empty, under RCU.
void kill_fasync_list(fasync_struct** fp, int sig, int band);
// Signals every file on the list (band: POLL_IN ... POLL_HUP); sig SIGURG
// skips files whose owner has no signal of its own. Any context. Most lists
// are empty, which is tested here without a call.
inline void kill_fasync(fasync_struct** fp, int sig, int band)
{
    if (READ_ONCE(*fp))
        kill_fasync_list(fp, sig, band);
}
// Sends the owner's I/O signal for fd and band to every task of the owner.
void send_sigio(fown_struct* fown, int fd, int band);
// Sends SIGURG to every task of the owner: 1 when an owner is set, else 0.
int send_sigurg(fown_struct* fown);
ORVEK_C_END

}  // namespace orvek

#pragma pop_macro("POLL_IN")
#pragma pop_macro("POLL_OUT")
#pragma pop_macro("POLL_MSG")
#pragma pop_macro("POLL_ERR")
#pragma pop_macro("POLL_PRI")
#pragma pop_macro("POLL_HUP")
