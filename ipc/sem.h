// System V semaphores: the set, its pending operations and undo records,
// and the user records of semop and semctl.
#pragma once

#include <orvek/list.h>
#include <orvek/pid.h>

#include "util.h"

namespace orvek {

constexpr int SEMMSL = 32000;       // most semaphores in a set
constexpr int SEMMNS = 1024000000;  // most semaphores in a namespace
constexpr int SEMOPM = 500;         // most operations in one semop
constexpr int SEMMNI = 32000;       // most sets
constexpr int SEMVMX = 32767;       // largest value
constexpr int SEMAEM = 32767;       // largest adjustment
constexpr int SEMMAP = 1024000000;
constexpr int SEMMNU = 1024000000;
constexpr int SEMUME = 500;
constexpr int SEMUSZ = 20;

constexpr short SEM_UNDO = 0x1000;

struct sembuf {
    u16 sem_num;
    s16 sem_op;
    s16 sem_flg;
};
static_assert(sizeof(sembuf) == 6);

struct sem_slot {
    int semval;
    pid* sempid;               // last process that changed it
    list_head pending_alter;   // single decrements sleeping on it
    list_head pending_const;   // single waits for zero
    time64_t sem_otime;
};

struct sem_set {
    ipc_object sem_perm;
    time64_t sem_ctime;
    list_head pending_alter;  // array-wide altering sleepers
    list_head pending_const;  // array-wide waits for zero
    list_head list_id;        // undo entries of every process for this set
    int sem_nsems;
    int complex_count;        // sleeping multi-operation arrays
    unsigned use_global_lock; // whole-set lock mode, see sem_lock
    sem_slot sems[];
};

struct sem_undo_list;

struct sem_undo_entry {
    list_head list_proc;  // in the process list, most recently used first
    rcu_callback rcu;
    sem_undo_list* ulp;
    list_head list_id;    // in the set's list
    int semid;            // -1 once the set was removed
    short semadj[];
};

struct sem_undo_list {
    refcount_t refcnt;
    list_head list_proc;
};

struct sem_pending_op {
    list_head list;
    task_struct* sleeper;
    sem_undo_entry* undo;
    struct pid* pid;
    int status;  // -EINTR while waiting, then the waker's result
    sembuf* sops;
    sembuf* blocking;
    int nsops;
    bool alter;
    bool dupsop;
};

struct semid64_ds {
    ipc64_perm sem_perm;
    u32 sem_otime_high;
    u32 sem_otime;
    u32 sem_ctime_high;
    u32 sem_ctime;
    u32 sem_nsems;
    u32 __unused3;
    u32 __unused4;
    u32 __pad;
};
static_assert(sizeof(semid64_ds) == 80);

struct semid_ds {
    ipc_perm sem_perm;
    u32 sem_otime;
    u32 sem_ctime;
    u32 sem_base;
    u32 sem_pending;
    u32 sem_pending_last;
    u32 undo;
    u16 sem_nsems;
    u16 __pad;
};
static_assert(sizeof(semid_ds) == 56);

struct seminfo {
    s32 semmap;
    s32 semmni;
    s32 semmns;
    s32 semmnu;
    s32 semmsl;
    s32 semopm;
    s32 semume;
    s32 semusz;
    s32 semvmx;
    s32 semaem;
};
static_assert(sizeof(seminfo) == 40);

}  // namespace orvek
