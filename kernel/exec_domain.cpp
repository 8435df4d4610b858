// The execution personality: one domain only, so the word is stored,
// inherited and consulted, never interpreted here.
#include <orvek/arch/ptrace.h>
#include <orvek/err.h>
#include <orvek/init.h>
#include <orvek/process_calls.h>
#include <orvek/sched.h>

namespace orvek {

long sys_personality(pt_regs* regs)
{
    unsigned int personality = unsigned(syscall_arg(regs, 0));
    unsigned int old = current->personality;
    if (personality != 0xffffffff)
        current->personality = personality;
    // A stored value with the top bits set is a personality, not an error.
    if (IS_ERR_VALUE(old))
        force_successful_syscall_return();
    return long(old);
}

int proc_execdomains_init() { return 0; }
device_initcall(proc_execdomains_init);

}  // namespace orvek
