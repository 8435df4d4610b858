// The boot option "ns_selftest" checks namespaces and the identity calls on
// the running board once the initcalls run: a child in a new PID namespace
// is its pid 1; a plain user that unshares a user and a UTS namespace sets
// a host name only that namespace sees; and setresuid sequences as root and
// as a plain user keep to their rules.
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/nsproxy.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/sched/task.h>
#include <orvek/signum.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/uid_calls.h>
#include <orvek/utsname.h>

namespace orvek {

namespace {

bool ns_selftest_requested;

__init int ns_selftest_setup(char*)
{
    ns_selftest_requested = true;
    return 1;
}
__setup("ns_selftest", ns_selftest_setup);

struct selftest_result {
    long value;
    bool ok;
};

int pid_in_new_namespace(void* arg)
{
    auto* r = static_cast<selftest_result*>(arg);
    r->value = __task_pid_nr_ns(current, PIDTYPE_TGID, nullptr);
    r->ok = task_active_pid_ns(current)->level == 1;
    do_exit(0);
}

int host_name_in_new_namespace(void* arg)
{
    auto* r = static_cast<selftest_result*>(arg);
    r->ok = false;
    // A plain user: no capability is left once every uid is 1000.
    if ((r->value = __sys_setresuid(1000, 1000, 1000)) != 0)
        do_exit(0);
    if ((r->value = ksys_unshare(CLONE_NEWUSER | CLONE_NEWUTS)) != 0)
        do_exit(0);
    ctl_table* t = find_sysctl_entry("kernel", "hostname");
    char name[] = "inside";
    size_t len = 6;
    loff_t pos = 0;
    r->value = t ? t->proc_handler(t, 1, name, &len, &pos) : -ENOENT;
    r->ok = r->value == 0 && !strcmp(utsname()->nodename, "inside") &&
            strcmp(init_uts_ns.name.nodename, "inside") != 0 && current_user_ns()->owner == 1000;
    do_exit(0);
}

int setresuid_sequences(void* arg)
{
    auto* r = static_cast<selftest_result*>(arg);
    const cred* c;
    r->ok = __sys_setresuid(1000, 1000, 0) == 0;
    c = current_cred();
    r->ok = r->ok && c->uid == 1000 && c->euid == 1000 && c->suid == 0 && c->fsuid == 1000;
    // The saved root lets the effective uid go back.
    r->ok = r->ok && __sys_setresuid(u32(-1), 0, u32(-1)) == 0 && current_cred()->euid == 0;
    r->ok = r->ok && __sys_setresuid(1000, 1000, 1000) == 0;
    // A plain user may only shuffle its own three ids.
    r->ok = r->ok && __sys_setresuid(0, u32(-1), u32(-1)) == -EPERM;
    r->ok = r->ok && __sys_setresuid(u32(-1), u32(-1), u32(-1)) == 0;
    c = current_cred();
    r->ok = r->ok && c->uid == 1000 && c->euid == 1000 && c->suid == 1000;
    r->value = 0;
    do_exit(0);
}

bool run_child(int (*fn)(void*), selftest_result* r, unsigned long flags)
{
    int nr = kernel_thread(fn, r, "ns_selftest", flags | SIGCHLD);
    if (nr < 0) {
        pr_err("ns_selftest: failures: no child (%d)\n", nr);
        return false;
    }
    return kernel_wait4(nr, nullptr, 0, nullptr) == nr;
}

void ns_selftest()
{
    selftest_result r = {-1, false};
    if (run_child(pid_in_new_namespace, &r, CLONE_NEWPID) && r.ok && r.value == 1)
        pr_info("ns_selftest: a child in a new PID namespace is its pid 1\n");
    else
        pr_err("ns_selftest: failures: the new PID namespace's child is %ld\n", r.value);

    r = {-1, false};
    if (run_child(host_name_in_new_namespace, &r, 0) && r.ok)
        pr_info("ns_selftest: a plain user's new UTS namespace has its own host name\n");
    else
        pr_err("ns_selftest: failures: host name in a new namespace (%ld)\n", r.value);

    r = {-1, false};
    if (run_child(setresuid_sequences, &r, 0) && r.ok)
        pr_info("ns_selftest: setresuid sequences as root and as a plain user\n");
    else
        pr_err("ns_selftest: failures: setresuid sequences\n");
}

__init int ns_selftest_init()
{
    if (ns_selftest_requested)
        ns_selftest();
    return 0;
}
late_initcall(ns_selftest_init);

}  // namespace

}  // namespace orvek
