// The simulated CPU of the host test platform: interrupt flag, running task,
// and halting.
// Host system headers first: see <orvek/compiler.h> on __init.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <orvek/arch/current.h>
#include <orvek/arch/halt.h>
#include <orvek/arch/irqflags.h>
#include <orvek/cpu_device.h>
#include <orvek/delay.h>
#include <orvek/sched.h>

namespace orvek {

bool host_irqs_on;
task_struct* host_current_task = &init_task;
// The simulated CPU has no delay loop to calibrate.
unsigned long loops_per_jiffy;

// The simulated core is an e500v2: its platform name and user-feature words.
void arch_cpu_user_features(const char** platform, u32 words[2])
{
    *platform = "ppc8548";
    words[0] = 0x84e08000;
    words[1] = 0x08000000;
}

void arch_halt()
{
    std::fprintf(stderr, "orvek: the simulated board halted\n");
    std::abort();
}

size_t strnlen(const char* s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n])
        ++n;
    return n;
}

}  // namespace orvek
