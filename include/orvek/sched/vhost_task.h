// vhost tasks: worker threads that live inside a user process, share its
// address space and die with it; the owner is told of the kill through a
// callback.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct vhost_task;

ORVEK_C_BEGIN
// A new thread of the calling process running fn (one pass of the owner's
// work, true if it did work) until stopped; not yet runnable. Null on
// failure. handle_sigkill runs once if the thread is killed by a signal.
vhost_task* vhost_task_create(bool (*fn)(void* data), void (*handle_sigkill)(void* data), void* arg,
                              const char* name);
void vhost_task_start(vhost_task* vtsk);
void vhost_task_wake(vhost_task* vtsk);
// Stops the thread (unless it was killed), waits for it and frees the record.
void vhost_task_stop(vhost_task* vtsk);
ORVEK_C_END

}  // namespace orvek
