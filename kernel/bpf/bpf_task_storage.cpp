// The task storage map (type 29): storage keyed by a process file
// descriptor, kept in the task's BPF storage and freed with the task.
#include <orvek/bpf_local_storage.h>
#include <orvek/bpf_map_types.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/percpu.h>
#include <orvek/pid.h>
#include <orvek/preempt.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>

namespace orvek {

namespace {

bpf_local_storage_cache task_cache = {};

// Raised around every task storage operation of this CPU.
DEFINE_PER_CPU(int, bpf_task_storage_busy);

// Storage operations on tasks run with migration off, so the counter
// stays this CPU's.
struct task_storage_busy {
    task_storage_busy()
    {
        preempt_disable();
        (*this_cpu_ptr(&bpf_task_storage_busy))++;
    }
    ~task_storage_busy()
    {
        (*this_cpu_ptr(&bpf_task_storage_busy))--;
        preempt_enable();
    }
};

bpf_local_storage** task_storage_ptr(void* owner) { return &static_cast<task_struct*>(owner)->bpf_storage; }

bpf_local_storage_data* task_storage_lookup(task_struct* task, bpf_map* map, bool cacheit_lockit)
{
    bpf_local_storage* task_storage = rcu_dereference(task->bpf_storage);
    if (!task_storage)
        return nullptr;
    auto* smap = container_of(map, bpf_local_storage_map, map);
    return bpf_local_storage_lookup(task_storage, smap, cacheit_lockit);
}

// The thread-group task a process descriptor names, with a reference on
// its identity in *pidp; -ENOENT once that process is gone.
task_struct* task_of_pidfd(void* key, pid** pidp)
{
    int fd = *static_cast<int*>(key);
    unsigned f_flags;
    pid* p = pidfd_get_pid(unsigned(fd), &f_flags);
    if (IS_ERR(p))
        return ERR_CAST<task_struct>(p);
    // The system-call path holds an RCU read section: the task stays.
    task_struct* task = pid_task(p, PIDTYPE_PID);
    if (!task) {
        put_pid(p);
        return ERR_PTR<task_struct>(-ENOENT);
    }
    *pidp = p;
    return task;
}

void* bpf_pid_task_storage_lookup_elem(bpf_map* map, void* key)
{
    pid* p;
    task_struct* task = task_of_pidfd(key, &p);
    if (IS_ERR(task))
        return task;
    bpf_local_storage_data* sdata;
    {
        task_storage_busy busy;
        sdata = task_storage_lookup(task, map, true);
    }
    put_pid(p);
    return sdata ? sdata->data : nullptr;
}

long bpf_pid_task_storage_update_elem(bpf_map* map, void* key, void* value, u64 map_flags)
{
    pid* p;
    task_struct* task = task_of_pidfd(key, &p);
    if (IS_ERR(task))
        return PTR_ERR(task);
    bpf_local_storage_data* sdata;
    {
        task_storage_busy busy;
        sdata = bpf_local_storage_update(task, container_of(map, bpf_local_storage_map, map), value, map_flags,
                                         GFP_ATOMIC);
    }
    put_pid(p);
    return PTR_ERR_OR_ZERO(sdata);
}

long bpf_pid_task_storage_delete_elem(bpf_map* map, void* key)
{
    pid* p;
    task_struct* task = task_of_pidfd(key, &p);
    if (IS_ERR(task))
        return PTR_ERR(task);
    int err = 0;
    {
        task_storage_busy busy;
        bpf_local_storage_data* sdata = task_storage_lookup(task, map, false);
        if (!sdata)
            err = -ENOENT;
        else
            bpf_selem_unlink(container_of(sdata, bpf_local_storage_elem, sdata), false);
    }
    put_pid(p);
    return err;
}

bpf_map* task_storage_map_alloc(bpf_attr* attr) { return bpf_local_storage_map_alloc(attr, &task_cache, true); }

void task_storage_map_free(bpf_map* map)
{
    bpf_local_storage_map_free(map, &task_cache, this_cpu_ptr(&bpf_task_storage_busy));
}

u32 task_storage_map_btf_id = 0;

}  // namespace

void bpf_task_storage_free(task_struct* task)
{
    rcu_read_guard rcu;
    bpf_local_storage* local_storage = rcu_dereference(task->bpf_storage);
    if (local_storage) {
        task_storage_busy busy;
        bpf_local_storage_destroy(local_storage);
    }
}

const bpf_map_ops task_storage_map_ops = {
    .map_alloc_check = bpf_local_storage_map_alloc_check,
    .map_alloc = task_storage_map_alloc,
    .map_free = task_storage_map_free,
    .map_get_next_key = notsupp_get_next_key,
    .map_lookup_elem = bpf_pid_task_storage_lookup_elem,
    .map_update_elem = bpf_pid_task_storage_update_elem,
    .map_delete_elem = bpf_pid_task_storage_delete_elem,
    .map_check_btf = bpf_local_storage_map_check_btf,
    .map_owner_storage_ptr = task_storage_ptr,
    .map_meta_equal = bpf_map_meta_equal,
    .map_mem_usage = bpf_local_storage_map_mem_usage,
    .map_btf_id = &task_storage_map_btf_id,
};

}  // namespace orvek
