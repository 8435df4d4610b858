// The handlers of system-call numbers this kernel does not assign and of
// features this build leaves out: each answers -ENOSYS whatever its
// arguments, so that user space can tell the feature is missing. Each
// feature has its own function so that the table names it.
#include <orvek/errno.h>
#include <orvek/process_calls.h>
#include <orvek/syscalls.h>

namespace orvek {

// Every handler leaves its register argument unnamed and unread, so a call touches no user memory,
// changes no state and fails the same way for valid and invalid arguments.
long sys_ni_syscall(pt_regs*) { return -ENOSYS; }

// Implementing one of these calls elsewhere means deleting its stub here, since two definitions of
// the same function do not link.
long sys_acct(pt_regs*) { return -ENOSYS; }
long sys_sgetmask(pt_regs*) { return -ENOSYS; }
long sys_ssetmask(pt_regs*) { return -ENOSYS; }
long sys_uselib(pt_regs*) { return -ENOSYS; }
long sys_swapon(pt_regs*) { return -ENOSYS; }
long sys_swapoff(pt_regs*) { return -ENOSYS; }
long sys_quotactl(pt_regs*) { return -ENOSYS; }
long sys_sysfs(pt_regs*) { return -ENOSYS; }
long sys_io_setup(pt_regs*) { return -ENOSYS; }
long sys_io_destroy(pt_regs*) { return -ENOSYS; }
long sys_io_getevents_time32(pt_regs*) { return -ENOSYS; }
long sys_io_submit(pt_regs*) { return -ENOSYS; }
long sys_io_cancel(pt_regs*) { return -ENOSYS; }
long sys_lookup_dcookie(pt_regs*) { return -ENOSYS; }
long sys_rtas(pt_regs*) { return -ENOSYS; }
long sys_migrate_pages(pt_regs*) { return -ENOSYS; }
long sys_mbind(pt_regs*) { return -ENOSYS; }
long sys_get_mempolicy(pt_regs*) { return -ENOSYS; }
long sys_set_mempolicy(pt_regs*) { return -ENOSYS; }
long sys_kexec_load(pt_regs*) { return -ENOSYS; }
long sys_spu_run(pt_regs*) { return -ENOSYS; }
long sys_spu_create(pt_regs*) { return -ENOSYS; }
long sys_move_pages(pt_regs*) { return -ENOSYS; }
long sys_subpage_prot(pt_regs*) { return -ENOSYS; }
long sys_perf_event_open(pt_regs*) { return -ENOSYS; }
long sys_fanotify_init(pt_regs*) { return -ENOSYS; }
long sys_fanotify_mark(pt_regs*) { return -ENOSYS; }
long sys_name_to_handle_at(pt_regs*) { return -ENOSYS; }
long sys_open_by_handle_at(pt_regs*) { return -ENOSYS; }
long sys_process_vm_readv(pt_regs*) { return -ENOSYS; }
long sys_process_vm_writev(pt_regs*) { return -ENOSYS; }
long sys_kcmp(pt_regs*) { return -ENOSYS; }
// Only the seccomp system call is answered here; prctl options take their own path through
// sys_prctl.
long sys_seccomp(pt_regs*) { return -ENOSYS; }
long sys_userfaultfd(pt_regs*) { return -ENOSYS; }
long sys_kexec_file_load(pt_regs*) { return -ENOSYS; }
long sys_pkey_alloc(pt_regs*) { return -ENOSYS; }
long sys_pkey_free(pt_regs*) { return -ENOSYS; }
long sys_pkey_mprotect(pt_regs*) { return -ENOSYS; }
// C libraries that try to register restartable sequences at thread start take this error as
// absence and carry on without them.
long sys_rseq(pt_regs*) { return -ENOSYS; }
long sys_io_pgetevents_time32(pt_regs*) { return -ENOSYS; }
long sys_io_pgetevents(pt_regs*) { return -ENOSYS; }
// A ring descriptor can only come from the setup call, so with setup refused the other two have
// nothing to work on and refuse before looking at a descriptor.
long sys_io_uring_setup(pt_regs*) { return -ENOSYS; }
long sys_io_uring_enter(pt_regs*) { return -ENOSYS; }
long sys_io_uring_register(pt_regs*) { return -ENOSYS; }
long sys_quotactl_fd(pt_regs*) { return -ENOSYS; }
// Programs probe for Landlock by asking this call for its version, and -ENOSYS tells them to run
// without it.
long sys_landlock_create_ruleset(pt_regs*) { return -ENOSYS; }
long sys_landlock_add_rule(pt_regs*) { return -ENOSYS; }
long sys_landlock_restrict_self(pt_regs*) { return -ENOSYS; }
long sys_set_mempolicy_home_node(pt_regs*) { return -ENOSYS; }
long sys_cachestat(pt_regs*) { return -ENOSYS; }

}  // namespace orvek
