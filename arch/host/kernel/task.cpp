// Tasks on the simulated board: kernel stacks are real host memory, and a
// small assembly routine switches between them. AddressSanitizer is told of
// every switch through its fiber annotations, so it tracks the stack each
// task runs on.
// Host system headers first: see <orvek/compiler.h> on __init.
#include <sanitizer/common_interface_defs.h>
#include <dlfcn.h>
#include <new>

#include <orvek/arch/memory_poison.h>
#include <orvek/arch/processor.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>
#include <orvek/string.h>

#include "host_internal.h"

extern "C" {
orvek::task_struct* host_switch_stack(unsigned long* save_sp, unsigned long next_sp, orvek::task_struct* last);
void host_thread_entry();
[[noreturn]] void host_kernel_thread_start(orvek::task_struct* prev);
}

namespace orvek {

host_thread* host_thread_of(task_struct* t)
{
    return std::launder(reinterpret_cast<host_thread*>(t->thread.arch_private));
}

namespace {

// Builds without AddressSanitizer (the benchmarks) have no fiber hooks; the
// stack bounds are then never needed.
#if !defined(ORVEK_SANITIZE_ADDRESS)
void __sanitizer_start_switch_fiber(void**, const void* bottom, size_t) {}
void __sanitizer_finish_switch_fiber(void*, const void** bottom, size_t* size)
{
    *bottom = reinterpret_cast<const void*>(1);
    *size = 0;
}
#endif

// The side just switched to learns the bounds of the stack it came from: the
// first switch away from a task that runs on a host-provided stack (the
// test's main stack) is how that stack becomes known.
void finish_switch(void* fake_stack, task_struct* last)
{
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
    host_thread* h = host_thread_of(last);
    if (!h->stack_bottom) {
        h->stack_bottom = bottom;
        h->stack_size = size;
    }
}

// Clang's sanitizer runtime names the frames of a report through a child
// process, the external symbolizer, which it starts at its first report and
// keeps. Started from a kernel stack, that child runs on the stack its
// parent goes on using: RAM, where kernel stacks live, is a shared mapping,
// and the runtime forks without the handler that makes RAM private in a
// child. The two overwrite each other's frames, and the report never ends.
// The symbolizer is therefore started from the host's own stack, before the
// first switch to a task. GCC's runtime reads the debug information in the
// process and needs nothing started.
void start_symbolizer()
{
#if defined(ORVEK_SANITIZE_ADDRESS) && defined(__clang__)
    static bool started;
    if (started)
        return;
    started = true;
    // An address in the C library: the symbolizer starts without reading
    // the program's own line tables, which only a report needs.
    char where[64];
    __sanitizer_symbolize_pc(dlsym(RTLD_NEXT, "getpid"), "%F", where, sizeof where);
#endif
}

}  // namespace

task_struct* host_switch(task_struct* prev, task_struct* next)
{
    host_thread* n = host_thread_of(next);
    BUG_ON(!n->stack_bottom);
    start_symbolizer();
    void* fake_stack = nullptr;
    // A task leaving for the last time hands its fake stack (where the
    // sanitizer keeps frames of returned calls) back instead of saving it.
    bool leaving_for_good = READ_ONCE(prev->state) == TASK_DEAD;
    __sanitizer_start_switch_fiber(leaving_for_good ? nullptr : &fake_stack, n->stack_bottom, n->stack_size);
    set_current(next);
    task_struct* last = host_switch_stack(&prev->thread.kernel_sp, next->thread.kernel_sp, prev);
    finish_switch(fake_stack, last);
    return last;
}

task_struct* __switch_to(task_struct* prev, task_struct* next)
{
    WARN_ON(!irqs_disabled());
    return host_switch(prev, next);
}

int arch_copy_kernel_thread(task_struct* p, int (*fn)(void*), void* arg)
{
    host_thread* h = ::new (p->thread.arch_private) host_thread{};
    h->stack_bottom = p->stack;
    h->stack_size = THREAD_SIZE;
    h->fn = fn;
    h->arg = arg;

    // The top 256 bytes are the user frame area, as on the board; the first
    // switch frame sits below it.
    auto* top = reinterpret_cast<unsigned long*>(static_cast<char*>(p->stack) + THREAD_SIZE - 256);
    unsigned long* sp = top - 5;
    sp[0] = sp[1] = sp[2] = sp[3] = 0;  // edi, esi, ebx, ebp
    sp[4] = reinterpret_cast<unsigned long>(&host_thread_entry);
    p->thread.kernel_sp = reinterpret_cast<unsigned long>(sp);
    p->thread.user_frame = 0;
    p->thread.user_pid = ~0ul;
    return 0;
}

int arch_dup_task_struct(task_struct* dst, task_struct* src)
{
    memcpy(static_cast<void*>(dst), src, sizeof(*dst));
    return 0;
}

int copy_thread(task_struct* p, const kernel_clone_args* args)
{
    // Tasks of the simulated board run kernel functions only: a copy of a
    // user task has nothing to resume.
    return args->fn ? arch_copy_kernel_thread(p, args->fn, args->fn_arg) : -EINVAL;
}

}  // namespace orvek

void host_kernel_thread_start(orvek::task_struct* prev)
{
    using namespace orvek;
    finish_switch(nullptr, prev);
    schedule_tail(prev);
    host_thread* h = host_thread_of(current);
    h->fn(h->arg);
    // A kernel thread ends through the exit path, never by returning.
    BUG();
}
