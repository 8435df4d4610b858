// The records behind the workqueues, shared by kernel/workqueue*.cpp and
// their tests: worker pools and workers, pool workqueues, workqueues and
// their attributes, and the internal steps one file uses of another.
//
// Locking: wq_pool_mutex, then a workqueue's mutex, then a pool's lock
// (interrupts off), then wq_mayday_lock. wq_pool_attach_mutex orders
// attaching, detaching, PF_WQ_WORKER changes and culling.
#pragma once

#include <orvek/atomic.h>
#include <orvek/bitops.h>
#include <orvek/completion.h>
#include <orvek/cpumask.h>
#include <orvek/idr.h>
#include <orvek/kthread.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/rcupdate.h>
#include <orvek/rcuwait.h>
#include <orvek/spinlock.h>
#include <orvek/timer.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

struct device;
struct kmem_cache;
struct worker_pool;
struct pool_workqueue;

// Affinity scopes, by the names "default", "cpu", "smt", "cache", "numa",
// "system"; WQ_AFFN_NR_TYPES ("none") is what pools carry.
enum wq_affn_scope : int {
    WQ_AFFN_DFL = 0,
    WQ_AFFN_CPU = 1,
    WQ_AFFN_SMT = 2,
    WQ_AFFN_CACHE = 3,
    WQ_AFFN_NUMA = 4,
    WQ_AFFN_SYSTEM = 5,
    WQ_AFFN_NR_TYPES = 6,
};

struct workqueue_attrs {
    int nice;
    ::orvek::cpumask cpumask;
    ::orvek::cpumask pod_cpumask;
    bool affn_strict;
    int affn_scope;
    bool ordered;
};

// The CPUs grouped into pods for one affinity scope.
struct wq_pod_type {
    int nr_pods;
    ::orvek::cpumask* pod_cpus;
    int* pod_node;
    int* cpu_pod;
};

// Pool flags.
constexpr unsigned POOL_MANAGER_ACTIVE = 0x1;
constexpr unsigned POOL_DISASSOCIATED = 0x4;

// Worker flags; a worker with any of WORKER_NOT_RUNNING is not counted in
// its pool's nr_running.
constexpr unsigned WORKER_DIE = 0x2;
constexpr unsigned WORKER_IDLE = 0x4;
constexpr unsigned WORKER_PREP = 0x8;
constexpr unsigned WORKER_CPU_INTENSIVE = 0x40;
constexpr unsigned WORKER_UNBOUND = 0x80;
constexpr unsigned WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND;

constexpr unsigned BUSY_WORKER_HASH_ORDER = 6;
constexpr unsigned UNBOUND_POOL_HASH_ORDER = 6;
// A pool keeps 2 idle workers, and culls the others after 300 s idle.
constexpr int MAX_IDLE_WORKERS_RATIO = 4;
constexpr unsigned long IDLE_WORKER_TIMEOUT = 300 * HZ;
constexpr unsigned long MAYDAY_INITIAL_TIMEOUT = 2;
constexpr unsigned long MAYDAY_INTERVAL = HZ / 10;
constexpr unsigned long CREATE_COOLDOWN = HZ;
constexpr int RESCUER_BATCH = 16;
constexpr int WORKER_ID_LEN = 23;
constexpr int WORK_OFFQ_POOL_MAX = 0x7fffffe;

// A worker: one kernel thread, attached to one pool. All fields but
// `sleeping` are guarded by the pool lock.
struct worker {
    list_head entry;    // in idle_list while idle
    hlist_node hentry;  // in busy_hash while executing
    work_struct* current_work;
    work_func_t current_func;
    pool_workqueue* current_pwq;
    u64 current_at;
    int current_color;
    int sleeping;  // set by the scheduler hooks on the worker's own thread
    list_head scheduled;
    task_struct* task;
    worker_pool* pool;
    list_head node;  // in the pool's workers or dying_workers
    unsigned long last_active;
    unsigned flags;
    int id;
    char desc[WORKER_DESC_LEN];
    workqueue* rescue_wq;
};

// A pool of workers sharing one worklist. Fields after `lock` are guarded
// by it unless said otherwise.
struct worker_pool {
    spinlock_t lock;
    int cpu;
    int node;
    int id;
    unsigned flags;
    unsigned long watchdog_ts;
    int nr_running;
    list_head worklist;
    int nr_workers;
    int nr_idle;
    list_head idle_list;
    ::orvek::timer idle_timer;
    work_struct idle_cull_work;
    ::orvek::timer mayday_timer;
    hlist_head busy_hash[1u << BUSY_WORKER_HASH_ORDER];
    worker* manager;
    list_head workers;        // wq_pool_attach_mutex
    list_head dying_workers;  // wq_pool_attach_mutex
    completion* detach_completion;
    ida worker_ida;
    workqueue_attrs* attrs;  // wq_pool_mutex
    hlist_node hash_node;    // wq_pool_mutex
    int refcnt;              // wq_pool_mutex
    rcu_callback rcu;
};

// The link between one workqueue and one pool; 256-byte aligned, so that
// its address fits bits 8-31 of a state word.
struct alignas(256) pool_workqueue {
    worker_pool* pool;
    workqueue* wq;
    int work_color;
    int flush_color;
    int refcnt;
    int nr_in_flight[WORK_NR_COLORS];
    int nr_active;
    int max_active;
    list_head inactive_works;
    list_head pwqs_node;    // wq->mutex
    list_head mayday_node;  // wq_mayday_lock
    work_struct mayday_cursor;
    kthread_work release_work;
    rcu_callback rcu;
};

struct wq_flusher {
    list_head list;
    int flush_color;
    completion done;
};

struct wq_device;

struct workqueue {
    list_head pwqs;  // mutex; RCU readers
    list_head list;  // wq_pool_mutex; RCU readers
    ::orvek::mutex mutex;
    int work_color;
    int flush_color;
    atomic_t nr_pwqs_to_flush;
    wq_flusher* first_flusher;
    list_head flusher_queue;
    list_head flusher_overflow;
    list_head maydays;  // wq_mayday_lock
    worker* rescuer;    // wq_mayday_lock
    int nr_drainers;
    int saved_max_active;
    workqueue_attrs* unbound_attrs;  // wq_pool_mutex
    pool_workqueue* dfl_pwq;         // wq_pool_mutex
    wq_device* wq_dev;
    char name[WQ_NAME_LEN];
    rcu_callback rcu;
    alignas(32) unsigned flags;
    pool_workqueue* cpu_pwq;  // the one CPU's slot; RCU readers
};

// A flush barrier, on the waiter's stack.
struct wq_barrier {
    work_struct work;
    completion done;
    task_struct* task;
};

// Globals of the service.
extern mutex wq_pool_mutex;
extern mutex wq_pool_attach_mutex;
extern spinlock_t wq_mayday_lock;
extern list_head workqueues;
extern idr worker_pool_idr;
extern worker_pool cpu_worker_pools[2];
extern hlist_head unbound_pool_hash[1u << UNBOUND_POOL_HASH_ORDER];
extern bool wq_online;
extern kthread_worker* pwq_release_worker;
extern kmem_cache* pwq_cache;
extern cpumask wq_unbound_cpumask;
extern cpumask wq_cmdline_cpumask;
extern workqueue_attrs* wq_update_pod_attrs_buf;
extern workqueue_attrs* unbound_std_wq_attrs[2];
extern workqueue_attrs* ordered_wq_attrs[2];
extern wq_pod_type wq_pod_types[WQ_AFFN_NR_TYPES];
extern int wq_affn_dfl;
extern unsigned wq_cpu_intensive_thresh_us;
extern bool wq_power_efficient;
extern bool wq_debug_force_rr_cpu;
extern const char* const wq_affn_names[WQ_AFFN_NR_TYPES];

// ---- State word (workqueue.cpp) ------------------------------------------

void set_work_data(work_struct* work, unsigned long data);
void set_work_pwq(work_struct* work, pool_workqueue* pwq, unsigned long flags);
void set_work_pool_and_keep_pending(work_struct* work, int pool_id);
void set_work_pool_and_clear_pending(work_struct* work, int pool_id);
void clear_work_data(work_struct* work);
pool_workqueue* get_work_pwq(work_struct* work);
worker_pool* get_work_pool(work_struct* work);
int get_work_pool_id(work_struct* work);
inline int get_work_color(unsigned long data)
{
    return int((data >> WORK_STRUCT_COLOR_SHIFT) & (WORK_NR_COLORS - 1));
}
inline bool work_is_canceling_word(unsigned long data)
{
    return !(data & WORK_STRUCT_PWQ) && (data & WORK_OFFQ_CANCELING);
}
inline int work_next_color(int color) { return (color + 1) % int(WORK_NR_COLORS); }
inline unsigned long *work_data_bits(work_struct* work) { return &work->data; }

// ---- Queueing (workqueue.cpp) --------------------------------------------

void get_pwq(pool_workqueue* pwq);
void put_pwq(pool_workqueue* pwq);
void put_pwq_unlocked(pool_workqueue* pwq);
void insert_work(pool_workqueue* pwq, work_struct* work, list_head* head, unsigned extra_flags);
void __queue_work(int cpu, workqueue* wq, work_struct* work);
bool kick_pool(worker_pool* pool);
void pwq_dec_nr_in_flight(pool_workqueue* pwq, unsigned long work_data);
void pwq_activate_inactive_work(work_struct* work);
void move_linked_works(work_struct* work, list_head* head, work_struct** nextp);
void pwq_adjust_max_active(pool_workqueue* pwq);
int try_to_grab_pending(work_struct* work, bool is_dwork, unsigned long* flags);
void init_pwq(pool_workqueue* pwq, workqueue* wq, worker_pool* pool);
void mayday_cursor_func(work_struct* work);

// ---- Pools and workers (workqueue_pool.cpp) ------------------------------

int init_worker_pool(worker_pool* pool);
worker* alloc_worker(int node);
worker* create_worker(worker_pool* pool);
void worker_attach_to_pool(worker* worker, worker_pool* pool);
void worker_detach_from_pool(worker* worker);
bool assign_work(work_struct* work, worker* worker, work_struct** nextp);
void process_one_work(worker* worker, work_struct* work);
void process_scheduled_works(worker* worker);
worker* find_worker_executing_work(worker_pool* pool, work_struct* work);
worker* current_wq_worker();
bool need_more_worker(worker_pool* pool);
bool need_to_create_worker(worker_pool* pool);
bool too_many_workers(worker_pool* pool);
void worker_set_flags(worker* worker, unsigned flags);
void worker_clr_flags(worker* worker, unsigned flags);
void set_worker_dying(worker* worker, list_head* list);
void wake_dying_workers(list_head* cull_list);
u32 wq_hash_bits(u32 val, unsigned bits);
// Pool destruction waits here until no manager is active.
rcuwait* wq_manager_wait();

// ---- Flushing (workqueue_flush.cpp) --------------------------------------

void insert_wq_barrier(pool_workqueue* pwq, wq_barrier* barr, work_struct* target, worker* worker);
void wq_barrier_func(work_struct* work);
bool __flush_work(work_struct* work, bool from_cancel);

// ---- Creation (workqueue_create.cpp) -------------------------------------

// Links pwq into its workqueue (the workqueue's mutex held).
void link_pwq(pool_workqueue* pwq);
void pwq_release_workfn(kthread_work* work);
int wq_clamp_max_active(int max_active, unsigned flags, const char* name);

// ---- Rescuers (workqueue_rescuer.cpp) ------------------------------------

int init_rescuer(workqueue* wq);
int rescuer_thread(void* arg);
void pool_mayday_timeout(timer* t);

// ---- Unbound attributes and pools (workqueue_attrs.cpp) ------------------

workqueue_attrs* alloc_workqueue_attrs();
void free_workqueue_attrs(workqueue_attrs* attrs);
void copy_workqueue_attrs(workqueue_attrs* to, const workqueue_attrs* from);
bool wqattrs_equal(const workqueue_attrs* a, const workqueue_attrs* b);
u32 wqattrs_hash(const workqueue_attrs* attrs);
int parse_affn_scope(const char* val);
pool_workqueue* alloc_unbound_pwq(workqueue* wq, const workqueue_attrs* attrs);
void put_unbound_pool(worker_pool* pool);
int apply_workqueue_attrs_locked(workqueue* wq, const workqueue_attrs* attrs);
int apply_workqueue_attrs(workqueue* wq, const workqueue_attrs* attrs);
void wq_calc_pod_cpumask(workqueue_attrs* attrs, int cpu_going_down);
void wq_update_pod(workqueue* wq);
int workqueue_set_unbound_cpumask(cpumask* mask);
void init_pod_type(wq_pod_type* pt);
void wq_init_system_pod_type();
const char* wq_affn_scope_name(int scope);

// ---- Diagnostics (workqueue_show.cpp) ------------------------------------

void show_one_workqueue(workqueue* wq);
void show_pwq(pool_workqueue* pwq);

// ---- Sysfs (workqueue_sysfs.cpp) -----------------------------------------

void workqueue_sysfs_unregister(workqueue* wq);

// The first entry of a list, typed.
template <auto Member>
inline auto* first_owner(list_head* head)
{
    return owner_of<Member>(head->next);
}

}  // namespace orvek
