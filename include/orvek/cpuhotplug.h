// CPU hotplug states: numbered states with a start-up callback, run when a
// CPU comes up through the state, and a tear-down callback, run when it goes
// down. The one CPU of this system never goes down, so callbacks run only
// when a registration or removal asks for it.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>

namespace orvek {

enum cpuhp_state : int {
    CPUHP_INVALID = -1,
    CPUHP_OFFLINE = 0,
    CPUHP_SLUB_DEAD = 12,
    CPUHP_MM_WRITEBACK_DEAD = 14,
    CPUHP_SOFTIRQ_DEAD = 17,
    CPUHP_BLOCK_SOFTIRQ_DEAD = 23,
    CPUHP_BIO_DEAD = 24,
    CPUHP_BLK_MQ_DEAD = 27,
    CPUHP_FS_BUFF_DEAD = 28,
    CPUHP_PRINTK_DEAD = 29,
    CPUHP_RADIX_DEAD = 32,
    CPUHP_PAGE_ALLOC = 33,
    CPUHP_NET_DEV_DEAD = 34,
    CPUHP_TOPOLOGY_PREPARE = 59,
    CPUHP_BP_PREPARE_DYN = 70,
    CPUHP_BP_PREPARE_DYN_END = 90,
    CPUHP_AP_BLK_MQ_ONLINE = 159,
    CPUHP_AP_BASE_CACHEINFO_ONLINE = 200,
    CPUHP_AP_ONLINE_DYN = 201,
    CPUHP_AP_ONLINE_DYN_END = 231,
    CPUHP_ONLINE = 236,
};

using cpuhp_callback_t = int (*)(unsigned cpu);
using cpuhp_multi_callback_t = int (*)(unsigned cpu, hlist_node* node);

ORVEK_C_BEGIN
// Registers the callbacks of `state`; with `invoke` the start-up runs at once
// for the online CPU. Returns 0, the number handed out for a dynamic request,
// or a negative error. Multi-instance states pass their callbacks cast to
// cpuhp_callback_t.
int __cpuhp_setup_state(int state, const char* name, bool invoke, cpuhp_callback_t startup,
                        cpuhp_callback_t teardown, bool multi_instance);
int __cpuhp_setup_state_cpuslocked(int state, const char* name, bool invoke, cpuhp_callback_t startup,
                                   cpuhp_callback_t teardown, bool multi_instance);
void __cpuhp_remove_state(int state, bool invoke);
void __cpuhp_remove_state_cpuslocked(int state, bool invoke);
int __cpuhp_state_add_instance(int state, hlist_node* node, bool invoke);
int __cpuhp_state_add_instance_cpuslocked(int state, hlist_node* node, bool invoke);
int __cpuhp_state_remove_instance(int state, hlist_node* node, bool invoke);
// Sets the boot CPU's position to the online state.
void boot_cpu_hotplug_init();
// The boot CPU's current state number.
int cpuhp_cpu_state_of(unsigned cpu);
ORVEK_C_END

inline int cpuhp_setup_state(int state, const char* name, cpuhp_callback_t startup, cpuhp_callback_t teardown)
{
    return __cpuhp_setup_state(state, name, true, startup, teardown, false);
}

inline int cpuhp_setup_state_nocalls(int state, const char* name, cpuhp_callback_t startup,
                                     cpuhp_callback_t teardown)
{
    return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}

// Callbacks of either shape travel through the one pointer type.
template <typename To, typename From>
inline To cpuhp_cast(From f)
{
    return reinterpret_cast<To>(reinterpret_cast<void (*)()>(f));
}

inline int cpuhp_setup_state_multi(int state, const char* name, cpuhp_multi_callback_t startup,
                                   cpuhp_multi_callback_t teardown)
{
    return __cpuhp_setup_state(state, name, false, cpuhp_cast<cpuhp_callback_t>(startup),
                               cpuhp_cast<cpuhp_callback_t>(teardown), true);
}

inline void cpuhp_remove_state(int state) { __cpuhp_remove_state(state, true); }
inline void cpuhp_remove_state_nocalls(int state) { __cpuhp_remove_state(state, false); }
inline int cpuhp_state_add_instance(int state, hlist_node* node) { return __cpuhp_state_add_instance(state, node, true); }
inline int cpuhp_state_remove_instance(int state, hlist_node* node)
{
    return __cpuhp_state_remove_instance(state, node, true);
}

}  // namespace orvek
