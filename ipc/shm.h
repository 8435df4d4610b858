// System V shared memory: the segment record, the data kept with each
// attached file, and the user records of shmctl.
#pragma once

#include <orvek/list.h>
#include <orvek/pid.h>

#include "util.h"

namespace orvek {

struct file;
struct vm_operations_struct;

constexpr unsigned long SHMMAX = 0xfeffffffUL;  // largest segment, bytes
constexpr unsigned long SHMALL = 0xfeffffffUL;  // most pages in all segments
constexpr int SHMMNI = 4096;                    // most segments
constexpr u16 SHM_DEST = 0x200;                 // destroyed at the last detach
constexpr u16 SHM_LOCKED = 0x400;               // kept in memory

struct shm_segment {
    ipc_object shm_perm;
    file* shm_file;
    unsigned long shm_nattch;
    unsigned long shm_segsz;
    time64_t shm_atim;
    time64_t shm_dtim;
    time64_t shm_ctim;
    pid* shm_cprid;
    pid* shm_lprid;
    struct ucounts* mlock_ucounts;  // charged by SHM_LOCK, or null
    task_struct* shm_creator;
    list_head shm_clist;  // on the creator's list; empty once the creator is gone
    ipc_namespace* ns;
};

struct shm_attach_data {
    int id;
    ipc_namespace* ns;  // with a reference
    struct file* file;  // the backing file, with a reference
    const vm_operations_struct* vm_ops;  // the backing file's, saved at mmap
};

struct shmid64_ds {
    ipc64_perm shm_perm;
    u32 shm_atime_high;
    u32 shm_atime;
    u32 shm_dtime_high;
    u32 shm_dtime;
    u32 shm_ctime_high;
    u32 shm_ctime;
    u32 __unused4;
    u32 shm_segsz;
    s32 shm_cpid;
    s32 shm_lpid;
    u32 shm_nattch;
    u32 __unused5;
    u32 __unused6;
    u32 __pad;
};
static_assert(sizeof(shmid64_ds) == 104);
static_assert(__builtin_offsetof(shmid64_ds, shm_segsz) == 76);
static_assert(__builtin_offsetof(shmid64_ds, shm_nattch) == 88);

struct shmid_ds {
    ipc_perm shm_perm;
    u32 shm_segsz;
    u32 shm_atime;
    u32 shm_dtime;
    u32 shm_ctime;
    u16 shm_cpid;
    u16 shm_lpid;
    u16 shm_nattch;
    u16 __unused[5];
};
static_assert(sizeof(shmid_ds) == 60);

struct shminfo64 {
    u32 shmmax;
    u32 shmmin;
    u32 shmmni;
    u32 shmseg;
    u32 shmall;
    u32 __unused[4];
};
static_assert(sizeof(shminfo64) == 36);

struct shminfo {
    u32 shmmax;
    u32 shmmin;
    u32 shmmni;
    u32 shmseg;
    u32 shmall;
};
static_assert(sizeof(shminfo) == 20);

struct shm_info {
    s32 used_ids;
    u32 shm_tot;
    u32 shm_rss;
    u32 shm_swp;
    u32 swap_attempts;
    u32 swap_successes;
};
static_assert(sizeof(shm_info) == 24);

}  // namespace orvek
