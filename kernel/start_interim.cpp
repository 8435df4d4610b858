// TODO(interim): the module loader's entry point of start-up, as the least it
// does before that code exists: nothing. Weak, so that the real one replaces it.
#include <orvek/async.h>
#include <orvek/module.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/workqueue.h>

namespace orvek {

[[gnu::weak]] void flush_module_init_free_work() {}

}  // namespace orvek
