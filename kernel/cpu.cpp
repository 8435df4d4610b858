// CPU hotplug states on a system with one CPU that never goes down: the state
// table, registration with the optional immediate start-up, removal with the
// optional tear-down, and the instances of multi-instance states.
#include <orvek/arch/atomic.h>
#include <orvek/bug.h>
#include <orvek/cpu.h>
#include <orvek/cpuhotplug.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Keeps a table of hotplug callbacks indexed by state number and runs them for CPU 0 at
// registration and removal, since the CPU is recorded as online from the start. A null name marks
// a free entry; setup claims it, removal clears it, and both work under cpuhp_state_mutex, which
// stays held while callbacks run. A multi-instance state also keeps a list of nodes, each started
// or torn down as it is added or removed. The end of the code holds the online, active and present
// masks and the mitigations setting.
struct cpuhp_step {
    const char* name;
    cpuhp_callback_t startup;
    cpuhp_callback_t teardown;
    hlist_head list;
    bool cant_stop;
    bool multi_instance;
};

struct cpuhp_cpu_state {
    int state;
    int target;
};

// The extra one makes CPUHP_ONLINE itself a valid index.
constexpr int CPUHP_STATE_COUNT = CPUHP_ONLINE + 1;

struct cpuhp_table {
    cpuhp_step steps[CPUHP_STATE_COUNT];
    constexpr cpuhp_table() : steps{}
    {
        // Naming the two end states marks their entries as taken, because a null name means free.
        steps[CPUHP_OFFLINE].name = "offline";
        steps[CPUHP_ONLINE].name = "online";
    }
};

constinit cpuhp_table cpuhp_hp_table;
cpuhp_step* const cpuhp_hp_states = cpuhp_hp_table.steps;
constinit cpuhp_cpu_state cpuhp_cpu = {.state = CPUHP_ONLINE, .target = CPUHP_ONLINE};
constinit mutex cpuhp_state_mutex = {};

// Both ends are excluded, so the offline and online entries can be neither registered nor removed.
bool valid_state(int state) { return state > CPUHP_OFFLINE && state < CPUHP_ONLINE; }

int call_one(cpuhp_step* step, cpuhp_callback_t cb, unsigned cpu, hlist_node* node)
{
    // Callbacks of both kinds are stored under one pointer type, so multi_instance must match the
    // real signature of the function or the call goes through the wrong type.
    if (step->multi_instance)
        return cpuhp_cast<cpuhp_multi_callback_t>(cb)(cpu, node);
    return cb(cpu);
}

int cpuhp_invoke_callback(unsigned cpu, int state, bool bringup, hlist_node* node)
{
    cpuhp_step* step = &cpuhp_hp_states[state];
    cpuhp_callback_t cb = bringup ? step->startup : step->teardown;
    if (WARN_ON_ONCE(!cb))
        return 0;
    // With a node, only that instance is called. A multi-instance state without a node falls
    // through to the walk over its whole list.
    if (!step->multi_instance || node)
        return call_one(step, cb, cpu, node);

    int cnt = 0;
    int ret = 0;
    hlist_node* n;
    for (n = step->list.first; n; n = n->next) {
        ret = call_one(step, cb, cpu, n);
        if (ret)
            break;
        ++cnt;
    }
    if (!ret)
        return 0;
    cpuhp_callback_t undo = bringup ? step->teardown : step->startup;
    if (!undo)
        return ret;
    // cnt is the number of instances that succeeded before the failure. If the third of three
    // fails, cnt is 2 and the first two are undone; the failing one is left out. The first error
    // is returned even if an undo call fails, which only warns.
    for (n = step->list.first; n && cnt--; n = n->next)
        WARN_ON_ONCE(call_one(step, undo, cpu, n));
    return ret;
}

// Both bounds are inclusive. The caller holds cpuhp_state_mutex until it has written a name, or
// two callers could be given the same entry.
int find_free_dynamic(int first, int last)
{
    for (int i = first; i <= last; ++i)
        if (!cpuhp_hp_states[i].name)
            return i;
    return -ENOSPC;
}

}  // namespace

int cpuhp_cpu_state_of(unsigned) { return cpuhp_cpu.state; }

void boot_cpu_hotplug_init()
{
    cpuhp_cpu.state = CPUHP_ONLINE;
    cpuhp_cpu.target = CPUHP_ONLINE;
}

int __cpuhp_setup_state_cpuslocked(int state, const char* name, bool invoke, cpuhp_callback_t startup,
                                   cpuhp_callback_t teardown, bool multi_instance)
{
    if (!valid_state(state) || !name)
        return -EINVAL;
    mutex_guard guard(&cpuhp_state_mutex);
    bool dynamic = state == CPUHP_BP_PREPARE_DYN || state == CPUHP_AP_ONLINE_DYN;
    if (dynamic) {
        int found = state == CPUHP_AP_ONLINE_DYN ? find_free_dynamic(CPUHP_AP_ONLINE_DYN, CPUHP_AP_ONLINE_DYN_END)
                                                 : find_free_dynamic(CPUHP_BP_PREPARE_DYN, CPUHP_BP_PREPARE_DYN_END);
        if (found < 0) {
            WARN(1, "No more dynamic states available for CPU hotplug\n");
            return -ENOSPC;
        }
        state = found;
    }
    cpuhp_step* step = &cpuhp_hp_states[state];
    if (step->name)
        return -EBUSY;
    *step = {.name = name, .startup = startup, .teardown = teardown, .list = {}, .cant_stop = false,
             .multi_instance = multi_instance};
    // Valid states lie below CPUHP_ONLINE, so the state test passes while the CPU is online. For a
    // multi-instance state the list was emptied just above, so no callback runs here; start-up
    // happens as instances are added.
    if (invoke && startup && cpuhp_cpu.state >= state) {
        int ret = cpuhp_invoke_callback(0, state, true, nullptr);
        // A failed start-up frees the entry again, so the same state can be registered later.
        if (ret) {
            *step = {};
            return ret;
        }
    }
    // A dynamic caller needs the chosen number to remove the state later; a fixed state gives 0.
    return dynamic ? state : 0;
}

int __cpuhp_setup_state(int state, const char* name, bool invoke, cpuhp_callback_t startup,
                        cpuhp_callback_t teardown, bool multi_instance)
{
    return __cpuhp_setup_state_cpuslocked(state, name, invoke, startup, teardown, multi_instance);
}

void __cpuhp_remove_state_cpuslocked(int state, bool invoke)
{
    BUG_ON(!valid_state(state));
    mutex_guard guard(&cpuhp_state_mutex);
    cpuhp_step* step = &cpuhp_hp_states[state];
    if (step->multi_instance) {
        // Tear-down is not run for instances here, so they must be removed first; clearing the
        // entry below discards the list head.
        WARN(step->list.first, "Error: Removing state %d which has instances left.\n", state);
    } else if (invoke && step->teardown && cpuhp_cpu.state >= state) {
        // A tear-down callback has no way to refuse: a nonzero return halts the system.
        BUG_ON(cpuhp_invoke_callback(0, state, false, nullptr));
    }
    *step = {};
}

void __cpuhp_remove_state(int state, bool invoke) { __cpuhp_remove_state_cpuslocked(state, invoke); }

int __cpuhp_state_add_instance_cpuslocked(int state, hlist_node* node, bool invoke)
{
    if (!valid_state(state) || !cpuhp_hp_states[state].multi_instance)
        return -EINVAL;
    mutex_guard guard(&cpuhp_state_mutex);
    cpuhp_step* step = &cpuhp_hp_states[state];
    // Start-up comes before linking, so an instance that fails is never on the list and its node
    // stays with the caller.
    if (invoke && step->startup && cpuhp_cpu.state >= state) {
        int ret = cpuhp_invoke_callback(0, state, true, node);
        if (ret)
            return ret;
    }
    // The caller's node itself is linked, so its memory must last until the instance is removed.
    hlist_add_head(node, &step->list);
    return 0;
}

int __cpuhp_state_add_instance(int state, hlist_node* node, bool invoke)
{
    return __cpuhp_state_add_instance_cpuslocked(state, node, invoke);
}

int __cpuhp_state_remove_instance(int state, hlist_node* node, bool invoke)
{
    BUG_ON(!valid_state(state));
    if (!cpuhp_hp_states[state].multi_instance)
        return -EINVAL;
    mutex_guard guard(&cpuhp_state_mutex);
    cpuhp_step* step = &cpuhp_hp_states[state];
    if (invoke && step->teardown && cpuhp_cpu.state >= state)
        BUG_ON(cpuhp_invoke_callback(0, state, false, node));
    hlist_del(node);
    return 0;
}

// The online CPU.

cpumask __cpu_online_mask;
cpumask __cpu_active_mask;
cpumask __cpu_present_mask;
unsigned __num_online_cpus;
int cpu_mitigations = 1;

void set_cpu_online(unsigned cpu, bool online)
{
    unsigned long bit = 1ul << cpu;
    if (online) {
        // fetch_or returns the old bits, so the count moves only when the bit really changes:
        // setting CPU 0 online twice leaves the count at 1. Clearing works the same way.
        if (!(fetch_or(&__cpu_online_mask.bits[0], bit) & bit))
            fetch_add(&__num_online_cpus, 1u);
    } else {
        if (fetch_andnot(&__cpu_online_mask.bits[0], bit) & bit)
            fetch_add(&__num_online_cpus, -1u);
    }
}

void boot_cpu_init()
{
    set_cpu_online(0, true);
    __cpu_active_mask.bits[0] |= 1ul;
    __cpu_present_mask.bits[0] |= 1ul;
}

bool cpu_mitigations_off() { return cpu_mitigations == 0; }
bool cpu_mitigations_auto_nosmt() { return cpu_mitigations == 2; }

// The whole string has to match, so "auto,nosmt" is one value and not a list. An unknown value
// keeps the current setting and logs a message.
int mitigations_parse_cmdline(char* arg)
{
    if (!arg)
        return 0;
    if (!strcmp(arg, "off"))
        cpu_mitigations = 0;
    else if (!strcmp(arg, "auto"))
        cpu_mitigations = 1;
    else if (!strcmp(arg, "auto,nosmt"))
        cpu_mitigations = 2;
    else
        pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", arg);
    return 0;
}
early_param("mitigations", mitigations_parse_cmdline);

}  // namespace orvek
