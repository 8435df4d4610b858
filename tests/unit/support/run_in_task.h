// Kernel task context for test bodies on the simulated board: a body run as
// PID 1 (which may sleep), and kernel threads running a body.
#pragma once

#include <functional>
#include <memory>

#include <orvek/err.h>
#include <orvek/host/platform.h>
#include <orvek/kthread.h>
#include <orvek/sched.h>
#include <orvek/wait.h>

namespace test_support {

// Runs body as PID 1 and returns when it has returned.
inline void run_in_task(std::function<void()> body)
{
    orvek::host_run_in_kernel([](void* arg) { (*static_cast<std::function<void()>*>(arg))(); }, &body);
}

// A kernel thread running body, woken at once; null when it cannot be made.
// With wait_for_stop the thread stays after body returns until kthread_stop,
// so that its creator can stop (and so wait for) it at tear-down; otherwise
// it exits when body returns.
inline orvek::task_struct* spawn_kthread(std::function<void()> body, const char* name, bool wait_for_stop)
{
    struct start {
        std::function<void()> body;
        bool wait_for_stop;
    };
    auto* s = new start{std::move(body), wait_for_stop};
    orvek::task_struct* t = orvek::kthread_create_on_node(
        [](void* arg) {
            std::unique_ptr<start> st(static_cast<start*>(arg));
            st->body();
            if (st->wait_for_stop) {
                while (!orvek::kthread_should_stop()) {
                    orvek::set_current_state(orvek::TASK_INTERRUPTIBLE);
                    if (!orvek::kthread_should_stop())
                        orvek::schedule();
                    orvek::__set_current_state(orvek::TASK_RUNNING);
                }
            }
            return 0;
        },
        s, -1, "%s", name);
    if (orvek::IS_ERR(t)) {
        delete s;
        return nullptr;
    }
    orvek::wake_up_process(t);
    return t;
}

}  // namespace test_support
