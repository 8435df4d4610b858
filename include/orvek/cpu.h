// The online CPU and the CPU bookkeeping of start-up, the CPU-vulnerability
// mitigation mode, and cross-calls, which on one CPU run in the caller.
#pragma once

#include <orvek/compiler.h>
#include <orvek/cpumask.h>
#include <orvek/list.h>

namespace orvek {

using smp_call_func_t = void (*)(void* info);
using smp_cond_func_t = bool (*)(int cpu, void* info);

struct call_single_data {
    list_head node;  // not used on one CPU
    unsigned flags;
    smp_call_func_t func;
    void* info;
};

ORVEK_C_BEGIN
extern cpumask __cpu_online_mask;
extern cpumask __cpu_active_mask;
extern cpumask __cpu_present_mask;
extern unsigned __num_online_cpus;
extern int cpu_mitigations;

void set_cpu_online(unsigned cpu, bool online);
// Marks CPU 0 online, active, present and possible.
void boot_cpu_init();
bool cpu_mitigations_off();
bool cpu_mitigations_auto_nosmt();
int mitigations_parse_cmdline(char* arg);

int smp_call_function_single(int cpu, smp_call_func_t func, void* info, int wait);
int smp_call_function_single_async(int cpu, call_single_data* csd);
void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void* info, bool wait,
                           const cpumask* mask);
int smp_call_on_cpu(unsigned cpu, int (*func)(void*), void* par, bool phys);
// True when the hardware id belongs to the logical CPU (the boot CPU's id on
// one CPU); each target defines it.
bool arch_match_cpu_phys_id(int cpu, u64 phys_id);
ORVEK_C_END

inline unsigned num_online_cpus() { return READ_ONCE(__num_online_cpus); }
inline bool cpu_online(unsigned cpu) { return cpu == 0 && (__cpu_online_mask.bits[0] & 1ul); }

}  // namespace orvek
