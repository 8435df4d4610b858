// Readiness polling: the poll table every file's poll operation receives, the
// poll event bits, and the registration records of select and poll.
//
// A poll operation first registers the caller on each of its wait queues
// through poll_register and only then reads its state, so that a change in
// between wakes the caller. With no table, or a table without queue_proc, the
// operation only reports. Wake-ups of those queues carry the ready events as
// their key (a mask cast to the key pointer); a poller ignores a wake-up whose
// key has no event in common with what it waits for.
#pragma once

#include <orvek/compiler.h>
#include <orvek/time.h>
#include <orvek/types.h>
#include <orvek/wait.h>

// The host C library defines these names as macros or enumerators.
#pragma push_macro("EPOLLIN")
#undef EPOLLIN
#pragma push_macro("EPOLLPRI")
#undef EPOLLPRI
#pragma push_macro("EPOLLOUT")
#undef EPOLLOUT
#pragma push_macro("EPOLLERR")
#undef EPOLLERR
#pragma push_macro("EPOLLHUP")
#undef EPOLLHUP
#pragma push_macro("EPOLLNVAL")
#undef EPOLLNVAL
#pragma push_macro("EPOLLRDNORM")
#undef EPOLLRDNORM
#pragma push_macro("EPOLLRDBAND")
#undef EPOLLRDBAND
#pragma push_macro("EPOLLWRNORM")
#undef EPOLLWRNORM
#pragma push_macro("EPOLLWRBAND")
#undef EPOLLWRBAND
#pragma push_macro("EPOLLMSG")
#undef EPOLLMSG
#pragma push_macro("EPOLLRDHUP")
#undef EPOLLRDHUP

namespace orvek {

struct file;
struct task_struct;
struct pt_regs;

using __poll_t = unsigned;

// Event bits; user space and the kernel use the same values.
constexpr __poll_t EPOLLIN = 0x001;
constexpr __poll_t EPOLLPRI = 0x002;
constexpr __poll_t EPOLLOUT = 0x004;
constexpr __poll_t EPOLLERR = 0x008;
constexpr __poll_t EPOLLHUP = 0x010;
constexpr __poll_t EPOLLNVAL = 0x020;
constexpr __poll_t EPOLLRDNORM = 0x040;
constexpr __poll_t EPOLLRDBAND = 0x080;
constexpr __poll_t EPOLLWRNORM = 0x100;
constexpr __poll_t EPOLLWRBAND = 0x200;
constexpr __poll_t EPOLLMSG = 0x400;
constexpr __poll_t EPOLLRDHUP = 0x2000;

// Kernel only: in a key, the caller can busy-poll; in a result, the file is
// a socket that supports busy polling.
constexpr __poll_t POLL_BUSY_LOOP = 0x8000;

// The result for files without a poll operation.
constexpr __poll_t DEFAULT_POLLMASK = EPOLLIN | EPOLLOUT | EPOLLRDNORM | EPOLLWRNORM;

// What select's three sets look for.
constexpr __poll_t POLLIN_SET = EPOLLRDNORM | EPOLLRDBAND | EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLNVAL;
constexpr __poll_t POLLOUT_SET = EPOLLWRBAND | EPOLLWRNORM | EPOLLOUT | EPOLLERR | EPOLLNVAL;
constexpr __poll_t POLLEX_SET = EPOLLPRI | EPOLLNVAL;
static_assert(POLLIN_SET == 0xf9 && POLLOUT_SET == 0x32c && POLLEX_SET == 0x22);

// The bits a 16-bit user event word carries, both ways.
constexpr __poll_t POLL_USER_BITS = 0x27ff;
constexpr __poll_t demangle_poll(u16 val) { return __poll_t(val) & POLL_USER_BITS; }
constexpr u16 mangle_poll(__poll_t val) { return u16(val & POLL_USER_BITS); }

struct poll_table_struct;
using poll_queue_proc = void (*)(file* filp, waitqueue_head* wait_address, poll_table_struct* p);

struct poll_table_struct {
    poll_queue_proc queue_proc;  // null: report only
    __poll_t key;                // the events the caller waits for; all ones for every event
};
using poll_table = poll_table_struct;

inline void init_poll_funcptr(poll_table* pt, poll_queue_proc qproc)
{
    pt->queue_proc = qproc;
    pt->key = ~__poll_t(0);
}

// The events a poll call asks about: every event without a table.
inline __poll_t poll_requested_events(const poll_table* p) { return p ? p->key : ~__poll_t(0); }

// Registers the caller on `queue` when the table asks for registrations.
inline void poll_register(file* filp, waitqueue_head* queue, poll_table* p)
{
    if (p && p->queue_proc && queue)
        p->queue_proc(filp, queue, p);
}

// The older spelling of poll_register that existing poll operations use.
inline void poll_wait(file* filp, waitqueue_head* queue, poll_table* p) { poll_register(filp, queue, p); }

// The key a poll wake-up carries: its event mask.
inline __poll_t key_to_poll(void* key) { return __poll_t(reinterpret_cast<unsigned long>(key)); }
inline void* poll_to_key(__poll_t m) { return reinterpret_cast<void*>(static_cast<unsigned long>(m)); }

// ---- Registrations of one select or poll call -------------------------------

// One registration: a counted file reference and the queue the wait entry is on.
struct poll_wait_entry {
    file* filp;
    __poll_t key;
    wait_entry wait;
    waitqueue_head* wait_address;
};

// A page of further registrations, newest page first.
struct poll_wait_page {
    poll_wait_page* next;
    poll_wait_entry* entry;  // the next free entry
    poll_wait_entry entries[];
};
constexpr unsigned POLL_WAIT_PAGE_ENTRIES = (4096 - 2 * sizeof(void*)) / sizeof(poll_wait_entry);

static_assert(POLL_WAIT_PAGE_ENTRIES == 127);

constexpr int N_INLINE_POLL_ENTRIES = 18;

// Lives on the caller's stack for one call; poll_freewait undoes every
// registration and drops every file reference before the call returns.
struct poll_wait_set {
    poll_table pt;                // queue_proc __pollwait while registering
    poll_wait_page* first_page;   // most recently added page
    task_struct* polling_task;    // the task that sleeps
    int triggered;                // set by pollwake, cleared before each sleep
    int error;                    // -ENOMEM after a failed registration
    int inline_used;
    poll_wait_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

ORVEK_C_BEGIN
// The file's poll operation, or DEFAULT_POLLMASK when it has none.
__poll_t vfs_poll(file* f, poll_table* pt);

// Sets up `pwq` for the calling task: registrations through __pollwait, key
// all ones.
void poll_initwait(poll_wait_set* pwq);
// Removes every registration and drops the file references; frees the pages.
void poll_freewait(poll_wait_set* pwq);
// The queue_proc of poll_initwait: one more registration (or `error` set to
// -ENOMEM when no page could be had).
void __pollwait(file* filp, waitqueue_head* wait_address, poll_table* p);
// The wake function of a registration: ignores keys without a wanted event.
int pollwake(wait_entry* wait, unsigned mode, int sync, void* key);

// The end time (CLOCK_MONOTONIC) of a timeout given in seconds and
// nanoseconds: 0/0 for a zero timeout, -EINVAL for a negative one or bad
// nanoseconds.
int poll_select_set_timeout(timespec64* to, time64_t sec, long nsec);
// The timer slack of a sleep that ends at `end`, in nanoseconds.
u64 select_estimate_accuracy(const timespec64* end);

long sys_old_select(pt_regs* regs);
long sys_select(pt_regs* regs);
long sys_poll(pt_regs* regs);
long sys_pselect6_time32(pt_regs* regs);
long sys_ppoll_time32(pt_regs* regs);
long sys_pselect6(pt_regs* regs);
long sys_ppoll(pt_regs* regs);
ORVEK_C_END

}  // namespace orvek

#pragma pop_macro("EPOLLIN")
#pragma pop_macro("EPOLLPRI")
#pragma pop_macro("EPOLLOUT")
#pragma pop_macro("EPOLLERR")
#pragma pop_macro("EPOLLHUP")
#pragma pop_macro("EPOLLNVAL")
#pragma pop_macro("EPOLLRDNORM")
#pragma pop_macro("EPOLLRDBAND")
#pragma pop_macro("EPOLLWRNORM")
#pragma pop_macro("EPOLLWRBAND")
#pragma pop_macro("EPOLLMSG")
#pragma pop_macro("EPOLLRDHUP")
