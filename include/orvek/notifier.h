// Notifier chains: priority-ordered lists of callbacks that a component
// calls with an event number and a data pointer. Four kinds of chain head
// differ in their locking: atomic (callbacks must not sleep), blocking,
// raw (the caller serialises) and SRCU.
#pragma once

#include <orvek/compiler.h>
#include <orvek/mutex.h>
#include <orvek/rwsem.h>
#include <orvek/srcu.h>

namespace orvek {

struct notifier_block;
struct pt_regs;
using notifier_fn_t = int (*)(notifier_block* nb, unsigned long action, void* data);

struct notifier_block {
    notifier_fn_t notifier_call;
    notifier_block* next;
    int priority;
};

constexpr int NOTIFY_DONE = 0x0000;
constexpr int NOTIFY_OK = 0x0001;
constexpr int NOTIFY_STOP_MASK = 0x8000;
constexpr int NOTIFY_BAD = NOTIFY_STOP_MASK | 0x0002;
constexpr int NOTIFY_STOP = NOTIFY_OK | NOTIFY_STOP_MASK;

inline int notifier_from_errno(int err) { return err ? NOTIFY_STOP_MASK | (NOTIFY_OK - err) : NOTIFY_OK; }
inline int notifier_to_errno(int ret)
{
    ret &= ~NOTIFY_STOP_MASK;
    return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

struct atomic_notifier_head {
    notifier_block* head;
};

// Calls of the chain run side by side under the semaphore's read side;
// registration and removal take its write side.
struct blocking_notifier_head {
    rw_semaphore rwsem;    // guards head: read side for calls, write side for changes
    notifier_block* head;  // under rwsem
};

struct raw_notifier_head {
    notifier_block* head;
};

struct srcu_notifier_head {
    mutex mtx;  // guards changes to head; calls walk it under srcu instead
    srcu_struct srcu;
    notifier_block* head;  // changed under mtx; read under srcu
};

#define ATOMIC_NOTIFIER_HEAD(name) ::orvek::atomic_notifier_head name = {nullptr}
#define BLOCKING_NOTIFIER_HEAD(name) \
    ::orvek::blocking_notifier_head name = {__RWSEM_INITIALIZER((name).rwsem), nullptr}
#define RAW_NOTIFIER_HEAD(name) ::orvek::raw_notifier_head name = {nullptr}

// The record the die chain's callbacks receive.
struct die_args {
    pt_regs* regs;
    const char* str;
    long err;
    int trapnr;
    int signr;
};

ORVEK_C_BEGIN
int atomic_notifier_chain_register(atomic_notifier_head* nh, notifier_block* nb);
int atomic_notifier_chain_register_unique_prio(atomic_notifier_head* nh, notifier_block* nb);
int atomic_notifier_chain_unregister(atomic_notifier_head* nh, notifier_block* nb);
int atomic_notifier_call_chain(atomic_notifier_head* nh, unsigned long val, void* v);
bool atomic_notifier_call_chain_is_empty(atomic_notifier_head* nh);

int blocking_notifier_chain_register(blocking_notifier_head* nh, notifier_block* nb);
int blocking_notifier_chain_register_unique_prio(blocking_notifier_head* nh, notifier_block* nb);
int blocking_notifier_chain_unregister(blocking_notifier_head* nh, notifier_block* nb);
int blocking_notifier_call_chain(blocking_notifier_head* nh, unsigned long val, void* v);
int blocking_notifier_call_chain_robust(blocking_notifier_head* nh, unsigned long val_up, unsigned long val_down,
                                        void* v);

int raw_notifier_chain_register(raw_notifier_head* nh, notifier_block* nb);
int raw_notifier_chain_unregister(raw_notifier_head* nh, notifier_block* nb);
int raw_notifier_call_chain(raw_notifier_head* nh, unsigned long val, void* v);
int raw_notifier_call_chain_robust(raw_notifier_head* nh, unsigned long val_up, unsigned long val_down, void* v);

void srcu_init_notifier_head(srcu_notifier_head* nh);
int srcu_notifier_chain_register(srcu_notifier_head* nh, notifier_block* nb);
int srcu_notifier_chain_unregister(srcu_notifier_head* nh, notifier_block* nb);
int srcu_notifier_call_chain(srcu_notifier_head* nh, unsigned long val, void* v);

int register_die_notifier(notifier_block* nb);
int unregister_die_notifier(notifier_block* nb);
int notify_die(int val, const char* str, pt_regs* regs, long err, int trap, int sig);
ORVEK_C_END

}  // namespace orvek
