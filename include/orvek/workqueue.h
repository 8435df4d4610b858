// Deferred work.
//
// TODO(interim): queued work runs when flush_work(), cancel_work_sync()'s
// caller or flush_scheduled_work() asks for it; the workqueue subsystem with
// its worker threads replaces this.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>

namespace orvek {

struct work_struct;
using work_func_t = void (*)(work_struct* work);

struct work_struct {
    work_struct* next;
    work_func_t func;
    bool pending;
    list_head entry;  // empty exactly when the item was never queued
};

struct workqueue_struct;
extern workqueue_struct* system_wq;
extern workqueue_struct* system_percpu_wq;

inline void INIT_WORK(work_struct* w, work_func_t func)
{
    w->next = nullptr;
    w->func = func;
    w->pending = false;
    INIT_LIST_HEAD(&w->entry);
}

ORVEK_C_BEGIN
// Queues the work unless it is pending already; returns whether it was queued.
bool queue_work(workqueue_struct* wq, work_struct* work);
// Runs the work now if it is pending; returns whether it was pending.
bool flush_work(work_struct* work);
// Removes pending work without running it; returns whether it was pending.
bool cancel_work_sync(work_struct* work);
// Runs every pending work item, including items queued meanwhile.
void flush_scheduled_work();
ORVEK_C_END

inline bool schedule_work(work_struct* work) { return queue_work(system_wq, work); }
inline bool work_pending(const work_struct* work) { return work->pending; }

ORVEK_C_BEGIN
// Start-up of the workqueues: the early tables, the worker pools once
// kernel threads can run, and the CPU topology.
void workqueue_init_early();
void workqueue_init();
void workqueue_init_topology();
ORVEK_C_END

}  // namespace orvek
