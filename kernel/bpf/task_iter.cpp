// The task, task-file and task memory-area iterator targets ("task",
// "task_file", "task_vma") with their ALL, TID and PID filters. Every task,
// file and address space handed to a program is held by a counted
// reference; an address space stays read-locked while one of its areas is
// handed out.
#include <cstddef>

#include <orvek/bpf.h>
#include <orvek/bpf_abi.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/pid.h>
#include <orvek/pid_namespace.h>
#include <orvek/rcupdate.h>
#include <orvek/rwsem.h>
#include <orvek/sched.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/seq_file.h>

namespace orvek {

namespace {

// First in the private data of all three targets.
struct bpf_iter_seq_task_common {
    // The active pid namespace of the task that ran init_seq_pidns, held by a reference until
    // fini_seq_pidns. The numbers in pid, pid_visiting and the tid cursors are looked up and
    // translated in it.
    pid_namespace* ns;
    bpf_iter_task_type type;
    // The number the TID and TGID filters look for; the ALL walk does not read it.
    u32 pid;
    // Used by the TGID walk alone: the thread last taken from the group's list. While it equals
    // the tid cursor, that thread is handed out again; once the cursor has moved off it, the walk
    // goes on to the thread's successor.
    u32 pid_visiting;
};

// Turns the user's choice into a type and a number in aux. The three fields exclude one another
// and zero counts as not given, so three zeros select the ALL walk.
int bpf_iter_attach_task(bpf_prog*, union bpf_iter_link_info* linfo, bpf_iter_aux_info* aux)
{
    // Each !! turns a field into 0 or 1, so the sum counts the filters given: tid 5 with pid 7
    // makes 2 and is refused, tid 5 alone makes 1.
    if ((!!linfo->task.tid + !!linfo->task.pid + !!linfo->task.pid_fd) > 1)
        return -EINVAL;
    aux->task.type = BPF_TASK_ITER_ALL;
    if (linfo->task.tid) {
        aux->task.type = BPF_TASK_ITER_TID;
        aux->task.pid = linfo->task.tid;
    }
    if (linfo->task.pid) {
        aux->task.type = BPF_TASK_ITER_TGID;
        aux->task.pid = linfo->task.pid;
    }
    if (linfo->task.pid_fd) {
        unsigned flags;
        pid* p = pidfd_get_pid(linfo->task.pid_fd, &flags);
        if (IS_ERR(p))
            return int(PTR_ERR(p));
        aux->task.type = BPF_TASK_ITER_TGID;
        // The descriptor is resolved once, here. What is kept is the process number as the
        // caller's namespace sees it, so the counted pid can be put straight away.
        aux->task.pid = u32(pid_nr_ns(p, task_active_pid_ns(current)));
        put_pid(p);
    }
    return 0;
}

void bpf_iter_task_show_fdinfo(const bpf_iter_aux_info* aux, seq_file* seq)
{
    // Indexed by type, so the order must follow the BPF_TASK_ITER_ values. The TGID filter is
    // shown as PID.
    static const char* const names[] = {"ALL", "TID", "PID"};
    seq_printf(seq, "task_type:\t%s\n", names[aux->task.type]);
    if (aux->task.type == BPF_TASK_ITER_TID)
        seq_printf(seq, "tid:\t%u\n", aux->task.pid);
    else if (aux->task.type == BPF_TASK_ITER_TGID)
        seq_printf(seq, "pid:\t%u\n", aux->task.pid);
}

// Reports the filter in the same fields that bpf_iter_attach_task reads. A filter given as a pidfd
// comes back as a plain pid, and ALL writes nothing.
int bpf_iter_fill_link_info(const bpf_iter_aux_info* aux, bpf_link_info* info)
{
    if (aux->task.type == BPF_TASK_ITER_TID)
        info->iter.task.tid = aux->task.pid;
    else if (aux->task.type == BPF_TASK_ITER_TGID)
        info->iter.task.pid = aux->task.pid;
    return 0;
}

// Serves all three targets by casting priv_data to the common part, which therefore has to stay at
// offset 0 of each private struct. The tid cursor behind it is not set here; the walks take 0
// there as not yet started.
int init_seq_pidns(void* priv_data, bpf_iter_aux_info* aux)
{
    auto* common = static_cast<bpf_iter_seq_task_common*>(priv_data);
    common->ns = get_pid_ns(task_active_pid_ns(current));
    common->type = aux->task.type;
    common->pid = aux->task.pid;
    return 0;
}

void fini_seq_pidns(void* priv_data)
{
    auto* common = static_cast<bpf_iter_seq_task_common*>(priv_data);
    put_pid_ns(common->ns);
}

// The threads of the filtered process, in thread-list order from the
// process itself. Called under RCU.
task_struct* task_group_seq_get_next(bpf_iter_seq_task_common* common, u32* tid, bool skip_if_dup_files)
{
    if (!*tid) {
        // The first call: the process itself.
        pid* p = find_pid_ns(int(common->pid), common->ns);
        if (!p)
            return nullptr;
        // PIDTYPE_TGID finds a task only under a process's own number. The number of a thread
        // other than the leader gives null here, and the walk is empty.
        task_struct* task = get_pid_task(p, PIDTYPE_TGID);
        if (!task)
            return nullptr;
        *tid = common->pid;
        common->pid_visiting = common->pid;
        return task;
    }
    if (*tid == common->pid_visiting) {
        // A read resumed on the thread it stopped at.
        pid* p = find_pid_ns(int(common->pid_visiting), common->ns);
        return p ? get_pid_task(p, PIDTYPE_PID) : nullptr;
    }
    // The cursor has moved on, so the walk takes the successor of the last visited thread. With
    // threads 100, 105 and 103 in list order, task_seq_next leaves tid at 101 while pid_visiting
    // is 100; the successor 105 then goes into both. Numeric order plays no part.
    pid* p = find_pid_ns(int(common->pid_visiting), common->ns);
    if (!p)
        return nullptr;
    task_struct* task = get_pid_task(p, PIDTYPE_PID);
    if (!task)
        return nullptr;
    for (;;) {
        // A thread that is no longer alive ends the walk before next_thread follows its list
        // links.
        if (!task_alive(task)) {
            put_task_struct(task);
            return nullptr;
        }
        task_struct* next_task = next_thread(task);
        // The old reference may go before one is taken on next_task, because the caller's RCU read
        // lock keeps next_task's memory valid until get_task_struct.
        put_task_struct(task);
        u32 saved_tid = *tid;
        *tid = u32(__task_pid_nr_ns(next_task, PIDTYPE_PID, common->ns));
        // The thread list is a ring, so the last thread is followed by the leader, whose number is
        // common->pid. Zero means that the thread has no number in this namespace. tid gets its
        // previous value back, so it is not left on the leader's number: 104 rather than 100 after
        // thread 103 in the example above.
        if (!*tid || *tid == common->pid) {
            // The list wrapped round to the process.
            *tid = saved_tid;
            return nullptr;
        }
        get_task_struct(next_task);
        common->pid_visiting = *tid;
        // A thread that shares the leader's file table would only list the same files again. It
        // becomes the starting point of the next round, which also puts the reference just taken.
        if (skip_if_dup_files && next_task->files == next_task->group_leader->files) {
            task = next_task;
            continue;
        }
        return next_task;
    }
}

// The task at or after *tid that the filter lets through, with a reference.
task_struct* task_seq_get_next(bpf_iter_seq_task_common* common, u32* tid, bool skip_if_dup_files)
{
    task_struct* task = nullptr;
    if (common->type == BPF_TASK_ITER_TID) {
        // The TID walk has a single result. A cursor of 0 has not started, and one equal to pid is
        // a resumed read; once a caller has stepped it to pid + 1, the walk is over.
        if (*tid && *tid != common->pid)
            return nullptr;
        rcu_read_guard rcu;
        pid* p = find_pid_ns(int(common->pid), common->ns);
        if (p) {
            *tid = common->pid;
            task = get_pid_task(p, PIDTYPE_PID);
        }
        return task;
    }
    if (common->type == BPF_TASK_ITER_TGID) {
        // Held across the whole list step, since task_group_seq_get_next looks at threads it has
        // no reference on yet.
        rcu_read_guard rcu;
        task = task_group_seq_get_next(common, tid, skip_if_dup_files);
        return task;
    }
    rcu_read_guard rcu;
    for (;;) {
        // Gives the lowest number in use that is not below the cursor, so the ALL walk runs in
        // numeric order and steps over gaps: with 1, 2 and 9 in use, a cursor of 3 lands on 9.
        pid* p = find_ge_pid(int(*tid), common->ns);
        if (!p)
            break;
        *tid = u32(pid_nr_ns(p, common->ns));
        task = get_pid_task(p, PIDTYPE_PID);
        // A number can outlive its task, for example as a process group or session id. No task is
        // found under it then, and the search goes on one higher.
        if (!task) {
            ++*tid;
            continue;
        }
        // A leader's table trivially equals its own, hence the separate leader test: the leader
        // stands for the group, while threads sharing its table are passed over and their
        // reference is put.
        if (skip_if_dup_files && !thread_group_leader(task) && task->files == task->group_leader->files) {
            put_task_struct(task);
            task = nullptr;
            ++*tid;
            continue;
        }
        break;
    }
    return task;
}

// ---- "task" ----------------------------------------------------------------------------------

struct bpf_iter_seq_task_info {
    bpf_iter_seq_task_common common;
    // The cursor: the number of the task last handed out, or one more once task_seq_next has
    // stepped it.
    u32 tid;
};

// The program's context. The offset of the task slot is given in task_reg_info, where it is marked
// as possibly null because the closing call from task_seq_stop has no task to pass.
struct bpf_iter__task {
    bpf_ctx_slot<bpf_iter_meta*> meta;
    bpf_ctx_slot<task_struct*> task;
};

// The place to go on from is info->tid. *pos is not consulted for it and is merely moved off 0 the
// first time a task is found.
void* task_seq_start(seq_file* seq, loff_t* pos)
{
    auto* info = static_cast<bpf_iter_seq_task_info*>(seq->private_);
    task_struct* task = task_seq_get_next(&info->common, &info->tid, false);
    if (!task)
        return nullptr;
    if (*pos == 0)
        ++*pos;
    return task;
}

// The cursor is stepped before the lookup. That ends a TID walk, sends a TGID walk to the next
// thread and makes an ALL walk look for the next higher number; without it the same task would
// come back.
void* task_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    auto* info = static_cast<bpf_iter_seq_task_info*>(seq->private_);
    ++*pos;
    ++info->tid;
    put_task_struct(static_cast<task_struct*>(v));
    return task_seq_get_next(&info->common, &info->tid, false);
}

// Runs the program for one task or, with in_stop set and a null task, for the closing call. When
// bpf_iter_get_info has no program to run, the element is passed over with 0.
int task_seq_run(seq_file* seq, task_struct* task, bool in_stop)
{
    bpf_iter_meta meta{};
    meta.seq = seq;
    bpf_prog* prog = bpf_iter_get_info(&meta, in_stop);
    if (!prog)
        return 0;
    bpf_iter__task ctx{};
    ctx.meta.set(&meta);
    ctx.task.set(task);
    return bpf_iter_run_prog(prog, &ctx);
}

int task_seq_show(seq_file* seq, void* v) { return task_seq_run(seq, static_cast<task_struct*>(v), false); }

// A null v means the walk has run out, and the program gets its closing call. Otherwise the
// reference is put but tid stays where it is, so the next start comes back to this task.
void task_seq_stop(seq_file* seq, void* v)
{
    if (!v)
        (void)task_seq_run(seq, nullptr, true);
    else
        put_task_struct(static_cast<task_struct*>(v));
}

const seq_operations task_seq_ops = {
    .start = task_seq_start,
    .stop = task_seq_stop,
    .next = task_seq_next,
    .show = task_seq_show,
};

// ---- "task_file" -----------------------------------------------------------------------------

struct bpf_iter_seq_task_file_info {
    bpf_iter_seq_task_common common;
    // Holds its reference from one call to the next while files of this task are handed out, and
    // is null between reads.
    task_struct* task;
    u32 tid;
    // The descriptor of the file last handed out; task_file_seq_next adds one to get the next
    // candidate. It survives a stop so that a resumed read can start from it.
    u32 fd;
};

struct bpf_iter__task_file {
    bpf_ctx_slot<bpf_iter_meta*> meta;
    bpf_ctx_slot<task_struct*> task;
    bpf_ctx_slot<u32> fd;
    bpf_ctx_slot<struct file*> fil;
};

// Finds the next file at or above info->fd, moving from task to task. The returned file's
// reference is the caller's to put, while the task's stays in info->task until its files run out
// or stop puts it.
file* task_file_seq_get_next(bpf_iter_seq_task_file_info* info)
{
    // Compared with the number the lookup gives, to tell a resumed task from a new one. A read
    // that stopped at task 40, descriptor 6, goes on from 6; if 40 has exited and 41 is found
    // instead, it starts from 0.
    u32 saved_tid = info->tid;
    for (;;) {
        task_struct* curr_task;
        unsigned curr_fd = info->fd;
        if (info->task) {
            curr_task = info->task;
            curr_fd = info->fd;
        } else {
            curr_task = task_seq_get_next(&info->common, &info->tid, true);
            if (!curr_task) {
                info->task = nullptr;
                return nullptr;
            }
            info->task = curr_task;
            // A read resumed on the same task keeps its descriptor number.
            curr_fd = saved_tid == info->tid ? info->fd : 0;
        }
        rcu_read_lock();
        for (;; curr_fd++) {
            // Moves curr_fd up to the descriptor it found. A file whose last reference is already
            // gone makes get_file_rcu fail, and the loop steps to the descriptor after it.
            file* f = task_lookup_next_fd_rcu(curr_task, &curr_fd);
            if (!f)
                break;
            if (!get_file_rcu(f))
                continue;
            info->fd = curr_fd;
            rcu_read_unlock();
            return f;
        }
        rcu_read_unlock();
        // The task has no more files: on to the next one.
        put_task_struct(curr_task);
        info->task = nullptr;
        // Must be zero before the next lookup. After task 7, saved_tid becomes 8; if a task 8
        // exists, the two numbers match and its walk starts from info->fd.
        info->fd = 0;
        if (info->common.type == BPF_TASK_ITER_TID) {
            // The thread is done: a later read finds nothing more, rather
            // than the same files again.
            ++info->tid;
            return nullptr;
        }
        saved_tid = ++info->tid;
    }
}

void* task_file_seq_start(seq_file* seq, loff_t* pos)
{
    auto* info = static_cast<bpf_iter_seq_task_file_info*>(seq->private_);
    info->task = nullptr;
    file* f = task_file_seq_get_next(info);
    if (f && *pos == 0)
        ++*pos;
    return f;
}

void* task_file_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    auto* info = static_cast<bpf_iter_seq_task_file_info*>(seq->private_);
    ++*pos;
    ++info->fd;
    fput(static_cast<file*>(v));
    return task_file_seq_get_next(info);
}

// Task and descriptor are taken from info, which describes f as long as the walk has not been
// stepped. In the closing call f is null, and the program sees a null task and descriptor 0.
int task_file_seq_run(seq_file* seq, file* f, bool in_stop)
{
    auto* info = static_cast<bpf_iter_seq_task_file_info*>(seq->private_);
    bpf_iter_meta meta{};
    meta.seq = seq;
    bpf_prog* prog = bpf_iter_get_info(&meta, in_stop);
    if (!prog)
        return 0;
    bpf_iter__task_file ctx{};
    ctx.meta.set(&meta);
    ctx.task.set(f ? info->task : nullptr);
    ctx.fd.set(f ? info->fd : 0);
    ctx.fil.set(f);
    return bpf_iter_run_prog(prog, &ctx);
}

int task_file_seq_show(seq_file* seq, void* v) { return task_file_seq_run(seq, static_cast<file*>(v), false); }

// The tid and fd are left alone, so the next start finds the same file if it is still open under
// that number. The task pointer is cleared because its reference is gone.
void task_file_seq_stop(seq_file* seq, void* v)
{
    auto* info = static_cast<bpf_iter_seq_task_file_info*>(seq->private_);
    if (!v) {
        (void)task_file_seq_run(seq, nullptr, true);
    } else {
        fput(static_cast<file*>(v));
        put_task_struct(info->task);
        info->task = nullptr;
    }
}

const seq_operations task_file_seq_ops = {
    .start = task_file_seq_start,
    .stop = task_file_seq_stop,
    .next = task_file_seq_next,
    .show = task_file_seq_show,
};

// ---- "task_vma" ------------------------------------------------------------------------------

struct bpf_iter_seq_task_vma_info {
    bpf_iter_seq_task_common common;
    // While an area is handed out, task and mm each hold a reference and the mmap_lock of mm is
    // held for reading, which keeps vma valid.
    task_struct* task;
    mm_struct* mm;
    // Stays set after task_vma_seq_stop, but is not followed while task is null.
    vm_area_struct* vma;
    u32 tid;
    // Bounds kept as plain numbers, because an area pointer cannot be relied on once the lock is
    // dropped. They serve to find the place again.
    unsigned long prev_vm_start;
    unsigned long prev_vm_end;
};

struct bpf_iter__task_vma {
    bpf_ctx_slot<bpf_iter_meta*> meta;
    bpf_ctx_slot<task_struct*> task;
    bpf_ctx_slot<vm_area_struct*> vma;
};

enum class vma_op { first, next, find_after_prev };

// The area at or above addr.
vm_area_struct* vma_at_or_above(mm_struct* mm, unsigned long addr) { return find_vma(mm, addr); }

// Returns the next area with its address space read-locked and the references kept in info, or
// null with everything given back. The finish label puts just the task, so each path that jumps
// there must already have released the lock and mm.
vm_area_struct* task_vma_seq_get_next(bpf_iter_seq_task_vma_info* info)
{
    vma_op op = vma_op::first;
    vm_area_struct* curr_vma = info->vma;
    task_struct* curr_task = info->task;
    mm_struct* curr_mm = info->mm;
    u32 saved_tid = info->tid;

    if (curr_task) {
        // A walk in progress: let a waiting writer in before going on.
        if (rwsem_is_contended(&curr_mm->mmap_lock)) {
            // The area may be split, merged or unmapped while the lock is free, so its bounds are
            // saved first and curr_vma is not followed after the unlock.
            info->prev_vm_start = curr_vma->vm_start;
            info->prev_vm_end = curr_vma->vm_end;
            op = vma_op::find_after_prev;
            mmap_read_unlock(curr_mm);
            // Fails when the reader is being killed. The lock is not held then, so only the
            // reference on mm is left to drop before finish.
            if (mmap_read_lock_killable(curr_mm)) {
                mmput(curr_mm);
                goto finish;
            }
        } else {
            op = vma_op::next;
        }
    } else {
    again:
        curr_task = task_seq_get_next(&info->common, &info->tid, true);
        if (!curr_task) {
            // Steps off the current number. After skipped threads a TGID walk can end with tid
            // equal to pid_visiting, which a later read would take as a thread to resume.
            info->tid++;
            goto finish;
        }
        if (saved_tid != info->tid) {
            op = vma_op::first;
        } else {
            // A read resumed on the task it stopped at.
            op = vma_op::find_after_prev;
        }
        curr_mm = get_task_mm(curr_task);
        // Kernel threads have no address space, and an exiting task may already have given its own
        // up; such a task is passed over.
        if (!curr_mm)
            goto next_task;
        if (mmap_read_lock_killable(curr_mm)) {
            mmput(curr_mm);
            goto finish;
        }
    }

    switch (op) {
    case vma_op::first:
        curr_vma = vma_at_or_above(curr_mm, 0);
        break;
    case vma_op::next:
        curr_vma = vma_at_or_above(curr_mm, curr_vma->vm_end);
        // vm_end is the first address past the area, so the lookup there cannot return the same
        // area again.
        break;
    case vma_op::find_after_prev:
        // The last byte of the previous area is looked up. With 0x1000-0x3000 saved, address
        // 0x2fff finds that area unchanged and the walk goes on from 0x3000. If its bounds have
        // changed or it is gone, whatever is found is handed out as it stands.
        curr_vma = vma_at_or_above(curr_mm, info->prev_vm_end - 1);
        if (curr_vma && curr_vma->vm_start == info->prev_vm_start && curr_vma->vm_end == info->prev_vm_end)
            curr_vma = vma_at_or_above(curr_mm, curr_vma->vm_end);
        break;
    }
    if (!curr_vma) {
        // The lock lives inside mm, so it is released before the reference that keeps mm in
        // existence.
        mmap_read_unlock(curr_mm);
        mmput(curr_mm);
        goto next_task;
    }
    info->task = curr_task;
    info->mm = curr_mm;
    info->vma = curr_vma;
    return curr_vma;

next_task:
    if (info->common.type == BPF_TASK_ITER_TID) {
        // The thread is done: a later read finds nothing more, rather than
        // its last area again.
        info->tid++;
        goto finish;
    }
    put_task_struct(curr_task);
    info->task = nullptr;
    info->mm = nullptr;
    info->tid++;
    saved_tid = info->tid;
    curr_task = nullptr;
    goto again;

finish:
    if (curr_task)
        put_task_struct(curr_task);
    info->task = nullptr;
    info->vma = nullptr;
    info->mm = nullptr;
    return nullptr;
}

void* task_vma_seq_start(seq_file* seq, loff_t* pos)
{
    auto* info = static_cast<bpf_iter_seq_task_vma_info*>(seq->private_);
    vm_area_struct* vma = task_vma_seq_get_next(info);
    if (vma && *pos == 0)
        ++*pos;
    return vma;
}

// The old area needs no release of its own: lock and references belong to info, and
// task_vma_seq_get_next either carries them on or gives them back.
void* task_vma_seq_next(seq_file* seq, void*, loff_t* pos)
{
    auto* info = static_cast<bpf_iter_seq_task_vma_info*>(seq->private_);
    ++*pos;
    return task_vma_seq_get_next(info);
}

int task_vma_seq_run(seq_file* seq, vm_area_struct* vma, bool in_stop)
{
    auto* info = static_cast<bpf_iter_seq_task_vma_info*>(seq->private_);
    bpf_iter_meta meta{};
    meta.seq = seq;
    bpf_prog* prog = bpf_iter_get_info(&meta, in_stop);
    if (!prog)
        return 0;
    bpf_iter__task_vma ctx{};
    ctx.meta.set(&meta);
    ctx.task.set(vma ? info->task : nullptr);
    ctx.vma.set(vma);
    return bpf_iter_run_prog(prog, &ctx);
}

int task_vma_seq_show(seq_file* seq, void* v) { return task_vma_seq_run(seq, static_cast<vm_area_struct*>(v), false); }

void task_vma_seq_stop(seq_file* seq, void* v)
{
    auto* info = static_cast<bpf_iter_seq_task_vma_info*>(seq->private_);
    if (!v) {
        (void)task_vma_seq_run(seq, nullptr, true);
        return;
    }
    // The area was not shown: a resumed read finds it again.
    auto* vma = static_cast<vm_area_struct*>(v);
    // No area starts at ~0UL, so the bounds test of find_after_prev cannot match. For an unshown
    // area 0x1000-0x3000, the lookup at 0x2fff finds it and returns it instead of skipping to
    // 0x3000.
    info->prev_vm_start = ~0UL;
    info->prev_vm_end = vma->vm_end;
    mmap_read_unlock(info->mm);
    mmput(info->mm);
    info->mm = nullptr;
    put_task_struct(info->task);
    info->task = nullptr;
}

const seq_operations task_vma_seq_ops = {
    .start = task_vma_seq_start,
    .stop = task_vma_seq_stop,
    .next = task_vma_seq_next,
    .show = task_vma_seq_show,
};

// ---- Registration ----------------------------------------------------------------------------

const bpf_iter_seq_info task_seq_info = {
    .seq_ops = &task_seq_ops,
    .init_seq_private = init_seq_pidns,
    .fini_seq_private = fini_seq_pidns,
    .seq_priv_size = sizeof(bpf_iter_seq_task_info),
};

const bpf_iter_seq_info task_file_seq_info = {
    .seq_ops = &task_file_seq_ops,
    .init_seq_private = init_seq_pidns,
    .fini_seq_private = fini_seq_pidns,
    .seq_priv_size = sizeof(bpf_iter_seq_task_file_info),
};

const bpf_iter_seq_info task_vma_seq_info = {
    .seq_ops = &task_vma_seq_ops,
    .init_seq_private = init_seq_pidns,
    .fini_seq_private = fini_seq_pidns,
    .seq_priv_size = sizeof(bpf_iter_seq_task_vma_info),
};

bpf_iter_reg task_reg_info = {
    .target = "task",
    .attach_target = bpf_iter_attach_task,
    .show_fdinfo = bpf_iter_task_show_fdinfo,
    .fill_link_info = bpf_iter_fill_link_info,
    .ctx_arg_info_size = 1,
    .feature = BPF_ITER_RESCHED,
    .ctx_arg_info = {{offsetof(bpf_iter__task, task), PTR_TO_BTF_ID | PTR_MAYBE_NULL, 0}},
    .seq_info = &task_seq_info,
};

// The fd slot has no entry in ctx_arg_info: the two entries describe pointers, and fd is a plain
// number.
bpf_iter_reg task_file_reg_info = {
    .target = "task_file",
    .attach_target = bpf_iter_attach_task,
    .show_fdinfo = bpf_iter_task_show_fdinfo,
    .fill_link_info = bpf_iter_fill_link_info,
    .ctx_arg_info_size = 2,
    .feature = BPF_ITER_RESCHED,
    .ctx_arg_info = {{offsetof(bpf_iter__task_file, task), PTR_TO_BTF_ID | PTR_MAYBE_NULL, 0},
                     {offsetof(bpf_iter__task_file, fil), PTR_TO_BTF_ID | PTR_MAYBE_NULL, 0}},
    .seq_info = &task_file_seq_info,
};

bpf_iter_reg task_vma_reg_info = {
    .target = "task_vma",
    .attach_target = bpf_iter_attach_task,
    .show_fdinfo = bpf_iter_task_show_fdinfo,
    .fill_link_info = bpf_iter_fill_link_info,
    .ctx_arg_info_size = 2,
    .feature = BPF_ITER_RESCHED,
    .ctx_arg_info = {{offsetof(bpf_iter__task_vma, task), PTR_TO_BTF_ID | PTR_MAYBE_NULL, 0},
                     {offsetof(bpf_iter__task_vma, vma), PTR_TO_BTF_ID | PTR_MAYBE_NULL, 0}},
    .seq_info = &task_vma_seq_info,
};

// The kernel's type ids of task, file and area: none in this build.
u32 btf_task_file_ids[3];

// Each table gets its type ids before it is registered. The first failure is returned at once, and
// the targets after it are then not registered.
int task_iter_init()
{
    task_reg_info.ctx_arg_info[0].btf_id = btf_task_file_ids[0];
    int ret = bpf_iter_reg_target(&task_reg_info);
    if (ret)
        return ret;
    task_file_reg_info.ctx_arg_info[0].btf_id = btf_task_file_ids[0];
    task_file_reg_info.ctx_arg_info[1].btf_id = btf_task_file_ids[1];
    ret = bpf_iter_reg_target(&task_file_reg_info);
    if (ret)
        return ret;
    task_vma_reg_info.ctx_arg_info[0].btf_id = btf_task_file_ids[0];
    // Index 2 is the area's id; index 1 belongs to the file.
    task_vma_reg_info.ctx_arg_info[1].btf_id = btf_task_file_ids[2];
    return bpf_iter_reg_target(&task_vma_reg_info);
}

}  // namespace

late_initcall(task_iter_init);

}  // namespace orvek
