// UTS namespaces: the six identification strings uname reports (system,
// node, release, version, machine and domain name), per namespace.
#pragma once

#include <orvek/compiler.h>
#include <orvek/ns_common.h>
#include <orvek/types.h>

namespace orvek {

constexpr int __NEW_UTS_LEN = 64;
constexpr int __OLD_UTS_LEN = 8;

// The name record; only it is ever copied to or from user space.
struct new_utsname {
    char sysname[__NEW_UTS_LEN + 1];
    char nodename[__NEW_UTS_LEN + 1];
    char release[__NEW_UTS_LEN + 1];
    char version[__NEW_UTS_LEN + 1];
    char machine[__NEW_UTS_LEN + 1];
    char domainname[__NEW_UTS_LEN + 1];
};
static_assert(sizeof(new_utsname) == 390);

// The record of uname (109): the first five fields.
struct old_utsname {
    char sysname[65];
    char nodename[65];
    char release[65];
    char version[65];
    char machine[65];
};
static_assert(sizeof(old_utsname) == 325);

// The record of olduname (59): each of the five strings cut to 8 bytes.
struct oldold_utsname {
    char sysname[9];
    char nodename[9];
    char release[9];
    char version[9];
    char machine[9];
};
static_assert(sizeof(oldold_utsname) == 45);

struct ucounts;

struct uts_namespace {
    new_utsname name;
    user_namespace* user_ns;  // one reference held
    struct ucounts* ucounts;  // the charge of this namespace
    ns_common ns_base;
};

// Indices of the kernel.* string entries, for uts_proc_notify.
enum uts_proc {
    UTS_PROC_ARCH = 0,
    UTS_PROC_OSTYPE = 1,
    UTS_PROC_OSRELEASE = 2,
    UTS_PROC_VERSION = 3,
    UTS_PROC_HOSTNAME = 4,
    UTS_PROC_DOMAINNAME = 5,
};

struct rwsem;
struct pt_regs;
struct ctl_table;

ORVEK_C_BEGIN
extern uts_namespace init_uts_ns;
extern const proc_ns_operations utsns_operations;
// Readers of name records take it shared; writers of a field exclusive.
extern rwsem uts_names_lock;

// Start-up: the "uts_namespace" cache.
void uts_ns_init();
// The old namespace with a reference, or with CLONE_NEWUTS a copy owned by
// user_ns; an error pointer (-ENOSPC over the count limit, -ENOMEM).
uts_namespace* copy_utsname(unsigned long flags, user_namespace* user_ns, uts_namespace* old_ns);
void free_uts_ns(uts_namespace* ns);
// The caller's namespace's name record.
new_utsname* utsname();
void uts_proc_notify(uts_proc proc);
int proc_do_uts_string(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// The poll events of a kernel.* string entry: bumped by every change.
int uts_proc_events(uts_proc proc);
void utsname_sysctl_init();

long sys_newuname(pt_regs* regs);
long sys_uname(pt_regs* regs);
long sys_olduname(pt_regs* regs);
long sys_sethostname(pt_regs* regs);
long sys_setdomainname(pt_regs* regs);
ORVEK_C_END

inline void get_uts_ns(uts_namespace* ns) { refcount_inc(&ns->ns_base.count); }
inline void put_uts_ns(uts_namespace* ns)
{
    if (refcount_dec_and_test(&ns->ns_base.count))
        free_uts_ns(ns);
}

}  // namespace orvek
