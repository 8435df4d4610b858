// Hooks run with interrupts disabled on the way into and out of system
// suspend, and at shutdown.
//
// TODO(interim): a plain list run by syscore_suspend and syscore_resume,
// until the driver model owns the record and runs it from the suspend path.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct syscore_ops {
    int (*suspend)();
    void (*resume)();
    void (*shutdown)();
    syscore_ops* next;
};

ORVEK_C_BEGIN
void register_syscore_ops(syscore_ops* ops);
void unregister_syscore_ops(syscore_ops* ops);
// Suspends in reverse order of registration: 0, or the first error (the
// hooks suspended before it are resumed).
int syscore_suspend();
void syscore_resume();
ORVEK_C_END

}  // namespace orvek
