// TODO(interim): the task and kernel-service entry points of start-up, as the
// least they do before those subsystems exist: nothing. Weak, so that the real ones replace them.
#include <orvek/async.h>
#include <orvek/module.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/workqueue.h>

namespace orvek {

[[gnu::weak]] void thread_stack_cache_init() {}
[[gnu::weak]] void flush_module_init_free_work() {}

}  // namespace orvek
