// TODO(interim): system-core hooks in a plain list until the driver model
// runs them from its suspend path.
#include <orvek/irqflags.h>
#include <orvek/syscore_ops.h>

namespace orvek {

namespace {

// Newest first: suspend runs the list in order, resume backwards.
constinit syscore_ops* syscore_list;

void resume_from(syscore_ops* stop)
{
    // Walk backwards by collecting the hooks before `stop`.
    syscore_ops* order[32];
    int n = 0;
    for (syscore_ops* p = syscore_list; p != stop && n < 32; p = p->next)
        order[n++] = p;
    while (n-- > 0)
        if (order[n]->resume)
            order[n]->resume();
}

}  // namespace

void register_syscore_ops(syscore_ops* ops)
{
    for (syscore_ops* p = syscore_list; p; p = p->next)
        if (p == ops)
            return;
    ops->next = syscore_list;
    syscore_list = ops;
}

void unregister_syscore_ops(syscore_ops* ops)
{
    for (syscore_ops** p = &syscore_list; *p; p = &(*p)->next) {
        if (*p == ops) {
            *p = ops->next;
            return;
        }
    }
}

int syscore_suspend()
{
    for (syscore_ops* p = syscore_list; p; p = p->next) {
        if (p->suspend) {
            int ret = p->suspend();
            if (ret) {
                resume_from(p);
                return ret;
            }
        }
    }
    return 0;
}

void syscore_resume() { resume_from(nullptr); }

}  // namespace orvek
