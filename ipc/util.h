// The parts every System V IPC kind shares: the object header, the
// registry of identifiers and keys, the get path, the permission checks,
// the user records of permissions, and message text chains.
#pragma once

#include <orvek/ipc_namespace.h>
#include <orvek/list.h>
#include <orvek/nsproxy.h>
#include <orvek/pid.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/sched.h>
#include <orvek/types.h>
#include <orvek/uidgid.h>
#include <orvek/workqueue.h>

namespace orvek {

constexpr int IPC_PRIVATE = 0;
constexpr int IPC_CREAT = 0x200;
constexpr int IPC_EXCL = 0x400;
constexpr int IPC_NOWAIT = 0x800;
constexpr int IPC_RMID = 0;
constexpr int IPC_SET = 1;
constexpr int IPC_STAT = 2;
constexpr int IPC_INFO = 3;
constexpr int IPC_64 = 0x100;
constexpr int IPC_OLD = 0;

ORVEK_C_BEGIN
// Identifier settings; ipcmni_extend raises them at boot.
extern int ipc_mni;
extern int ipc_mni_shift;
extern int ipc_min_cycle;

ORVEK_C_END

inline int ipcid_to_idx(int id) { return id & ((1 << ipc_mni_shift) - 1); }
inline int ipcid_to_seqx(int id) { return id >> ipc_mni_shift; }
inline int ipcid_seq_max() { return 0x7fffffff >> ipc_mni_shift; }

// The header every System V object begins with. deleted is set when the
// object leaves its registry; operations that find it set fail with EIDRM.
struct ipc_object {
    bool deleted;
    int id;
    int key;
    kuid_t uid;
    kgid_t gid;
    kuid_t cuid;
    kgid_t cgid;
    u16 mode;
    unsigned seq;
    rhash_head khtnode;
    rcu_callback rcu;
    refcount_t refcount;
};

struct ipc_get_params {
    int key;
    int flg;
    union {
        size_t size;  // shared memory
        int nsems;    // semaphores
    } u;
};

struct ipc_kind_ops {
    int (*getnew)(ipc_namespace* ns, ipc_get_params* params);
    int (*associate)(ipc_object* obj, int flg);
    int (*more_checks)(ipc_object* obj, ipc_get_params* params);
};

// User records of permissions (native byte order, as every user record).
struct ipc64_perm {
    s32 key;
    u32 uid;
    u32 gid;
    u32 cuid;
    u32 cgid;
    u32 mode;
    u32 seq;
    u32 __pad1;
    u64 __unused1;
    u64 __unused2;
};
static_assert(sizeof(ipc64_perm) == 48 && alignof(ipc64_perm) == 8);

struct ipc_perm {
    s32 key;
    u32 uid;
    u32 gid;
    u32 cuid;
    u32 cgid;
    u32 mode;
    u16 seq;
    u16 __pad;
};
static_assert(sizeof(ipc_perm) == 28);

ORVEK_C_BEGIN
// Registry life and membership. ipc_addid and ipc_rmid expect the registry
// held for writing.
void ipc_init_ids(ipc_registry* ids);
void ipc_destroy_ids(ipc_registry* ids);
int ipc_addid(ipc_registry* ids, ipc_object* obj, int limit);
void ipc_rmid(ipc_registry* ids, ipc_object* obj);
void ipc_set_key_private(ipc_registry* ids, ipc_object* obj);
// Lookups under the RCU read lock: by index alone, or by index and
// sequence; ERR_PTR(-EINVAL) when nothing matches.
ipc_object* ipc_obtain_object_idr(ipc_registry* ids, int id);
ipc_object* ipc_obtain_object_check(ipc_registry* ids, int id);
int ipcget(ipc_namespace* ns, ipc_registry* ids, const ipc_kind_ops* ops, ipc_get_params* params);
// 0 when the caller may access the object for the bits of flag, else -1.
int ipcperms(ipc_namespace* ns, ipc_object* obj, short flag);
// The object for an owner-only command (IPC_RMID, IPC_SET), with the
// registry held for writing: -EINVAL, -EIDRM or -EPERM otherwise. perm,
// when given, carries the new uid and gid for the audit of IPC_SET.
ipc_object* ipcctl_obtain_check(ipc_namespace* ns, ipc_registry* ids, int id, int cmd, ipc64_perm* perm);
int ipc_update_perm(const ipc64_perm* in, ipc_object* obj);
void kernel_to_ipc64_perm(const ipc_object* obj, ipc64_perm* out);
void ipc64_perm_to_ipc_perm(const ipc64_perm* in, ipc_perm* out);
int ipc_parse_version(int* cmd);
// The highest index the INFO commands report (negative: none).
int ipc_get_maxidx(const ipc_registry* ids);
// Visits every object of the registry, removing each with free_fn; the
// registry is taken for writing.
void free_ipcs(ipc_namespace* ns, ipc_registry* ids, void (*free_fn)(ipc_namespace*, ipc_object*));

// The shared-memory calls of the ipc multiplexer (SHMAT to SHMCTL); any
// other call number gives -ENOSYS.
long ipc_shm_call(unsigned call, int version, int first, unsigned long second, unsigned long third, void __user* ptr);

bool ipc_rcu_getref(ipc_object* obj);
void ipc_rcu_putref(ipc_object* obj, void (*func)(rcu_callback* head));

ORVEK_C_END

// Message text: a header page with the first chunk, then page-sized
// segments.
struct ipc_message_segment {
    ipc_message_segment* next;
};
struct ipc_message {
    list_head m_list;
    long m_type;
    size_t m_ts;  // text size
    ipc_message_segment* next;
    void* security;
};
constexpr size_t DATALEN_MSG = 4096 - sizeof(ipc_message);
constexpr size_t DATALEN_SEG = 4096 - sizeof(ipc_message_segment);
static_assert(DATALEN_MSG == 4072 && DATALEN_SEG == 4092);

ORVEK_C_BEGIN
// A message holding length bytes from src (type and size left to the
// caller), or ERR_PTR(-ENOMEM / -EFAULT).
ipc_message* load_msg(const void __user* src, size_t len);
// Copies len bytes of the text out: 0, or -1 on a fault.
int store_msg(void __user* dest, ipc_message* msg, size_t len);
void free_msg(ipc_message* msg);

// Boot: the initial namespace's segment registry (pure level), then the
// semaphore and message registries and /proc/sysvipc (device level).
int ipc_ns_init();
int ipc_init();
int ipc_sysctl_init();
// The namespace's own "kernel" and "fs/mqueue" tables: true when made.
bool setup_ipc_sysctls(ipc_namespace* ns);
void retire_ipc_sysctls(ipc_namespace* ns);
// The "fs/mqueue" directory, once at start-up.
bool setup_mq_sysctl_dir();
bool setup_mq_sysctls(ipc_namespace* ns);
void retire_mq_sysctls(ipc_namespace* ns);
// Destroys the namespace's segments whose creator is gone and which
// nobody has attached (kernel.shm_rmid_forced set to 1).
void shm_destroy_orphaned(ipc_namespace* ns);
// The work item that frees namespaces whose last reference went.
extern work_struct free_ipc_work;

// Kind set-up and teardown per namespace.
void msg_init_ns(ipc_namespace* ns);
void sem_init_ns(ipc_namespace* ns);
void shm_init_ns(ipc_namespace* ns);
void msg_exit_ns(ipc_namespace* ns);
void sem_exit_ns(ipc_namespace* ns);
void shm_exit_ns(ipc_namespace* ns);

ORVEK_C_END

// The namespace of the running task.
inline ipc_namespace* current_ipc_ns() { return current->nsproxy->ipc_ns; }

// Replaces the pid a record keeps (sender, receiver, creator) with p,
// moving the reference.
inline void ipc_update_pid(pid** pos, pid* p)
{
    if (*pos != p) {
        put_pid(*pos);
        *pos = get_pid(p);
    }
}
// The thread-group pid of a task, as the records keep it.
inline pid* tgid_pid(task_struct* t) { return task_pid_type(t, PIDTYPE_TGID); }

}  // namespace orvek
