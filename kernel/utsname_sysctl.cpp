// The kernel.* entries of the UTS strings: each entry names a field of the
// initial namespace and is applied to the caller's own namespace.
#include <orvek/atomic.h>
#include <orvek/init.h>
#include <orvek/nsproxy.h>
#include <orvek/random.h>
#include <orvek/rwsem.h>
#include <orvek/sched.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/utsname.h>

namespace orvek {

namespace {

// Access to these entries goes through proc_do_uts_string, which lets proc_dostring work on a
// stack copy of the caller's field and, on a write, stores the copy back. The data pointers into
// init_uts_ns serve to give the field's offset. Pollers are notified after such a write, or
// through uts_proc_notify when a system call changed the name.
constexpr int UTS_ENTRIES = 6;

// The writable entries wake the pollers of their /proc/sys files.
DEFINE_CTL_TABLE_POLL(hostname_poll);
DEFINE_CTL_TABLE_POLL(domainname_poll);

// The same field of the caller's namespace.
char* get_uts(const ctl_table* table)
{
    char* which = static_cast<char*>(table->data);
    uts_namespace* uts_ns = current->nsproxy->uts_ns;
    // For "hostname" the subtraction gives the offset of name.nodename within a namespace record;
    // added to the caller's record it yields that task's own nodename.
    return which - reinterpret_cast<char*>(&init_uts_ns) + reinterpret_cast<char*>(uts_ns);
}

// uts_proc_notify and uts_proc_events index this table with a uts_proc value, so the order of the
// rows must match that enum.
constinit ctl_table uts_kern_table[UTS_ENTRIES] = {
    {.procname = "arch", .data = init_uts_ns.name.machine, .maxlen = sizeof(init_uts_ns.name.machine),
     .mode = 0444, .proc_handler = proc_do_uts_string},
    {.procname = "ostype", .data = init_uts_ns.name.sysname, .maxlen = sizeof(init_uts_ns.name.sysname),
     .mode = 0444, .proc_handler = proc_do_uts_string},
    {.procname = "osrelease", .data = init_uts_ns.name.release, .maxlen = sizeof(init_uts_ns.name.release),
     .mode = 0444, .proc_handler = proc_do_uts_string},
    {.procname = "version", .data = init_uts_ns.name.version, .maxlen = sizeof(init_uts_ns.name.version),
     .mode = 0444, .proc_handler = proc_do_uts_string},
    {.procname = "hostname", .data = init_uts_ns.name.nodename, .maxlen = sizeof(init_uts_ns.name.nodename),
     .mode = 0644, .proc_handler = proc_do_uts_string, .poll = &hostname_poll},
    {.procname = "domainname", .data = init_uts_ns.name.domainname,
     .maxlen = sizeof(init_uts_ns.name.domainname), .mode = 0644, .proc_handler = proc_do_uts_string,
     .poll = &domainname_poll},
};

}  // namespace

int proc_do_uts_string(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    char tmp_data[__NEW_UTS_LEN + 1];
    // Only this private copy has its data redirected. get_uts still needs the original entry,
    // whose data points into init_uts_ns.
    ctl_table uts_table = *table;
    uts_table.data = tmp_data;
    // A copy, so the generic handler never sees a field half-written.
    {
        rwsem_read_guard guard(&uts_names_lock);
        memcpy(tmp_data, get_uts(table), sizeof(tmp_data));
    }
    // On a write tmp_data starts as the old value, so bytes the handler leaves alone are stored
    // back unchanged.
    int r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
    if (write) {
        add_device_randomness(tmp_data, sizeof(tmp_data));
        {
            rwsem_write_guard guard(&uts_names_lock);
            memcpy(get_uts(table), tmp_data, sizeof(tmp_data));
        }
        proc_sys_poll_notify(table->poll);
    }
    return r;
}

void uts_proc_notify(uts_proc proc) { proc_sys_poll_notify(uts_kern_table[proc].poll); }

int uts_proc_events(uts_proc proc)
{
    ctl_table_poll* poll = uts_kern_table[proc].poll;
    return poll ? atomic_read(&poll->event) : 0;
}

void utsname_sysctl_init()
{
    static constinit bool done = false;
    // Registers the table once, whichever caller comes first.
    if (done)
        return;
    done = true;
    register_sysctl_init("kernel", uts_kern_table, "uts_kern_table");
}

namespace {

__init int utsname_sysctl_initcall()
{
    utsname_sysctl_init();
    return 0;
}
device_initcall(utsname_sysctl_initcall);

}  // namespace

}  // namespace orvek
