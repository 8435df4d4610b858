// The identity system calls: the set*id and get*id calls with their inner
// functions, and getpid, gettid and getppid. An argument of (u32)-1 leaves
// that id unchanged; an id without a mapping in the caller's namespace is
// -EINVAL. The setfs calls always return the previous id.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct pt_regs;

ORVEK_C_BEGIN
long __sys_setuid(u32 uid);
long __sys_setgid(u32 gid);
long __sys_setreuid(u32 ruid, u32 euid);
long __sys_setregid(u32 rgid, u32 egid);
long __sys_setresuid(u32 ruid, u32 euid, u32 suid);
long __sys_setresgid(u32 rgid, u32 egid, u32 sgid);
long __sys_setfsuid(u32 uid);
long __sys_setfsgid(u32 gid);

long sys_setuid(pt_regs* regs);
long sys_setgid(pt_regs* regs);
long sys_setreuid(pt_regs* regs);
long sys_setregid(pt_regs* regs);
long sys_setresuid(pt_regs* regs);
long sys_setresgid(pt_regs* regs);
long sys_setfsuid(pt_regs* regs);
long sys_setfsgid(pt_regs* regs);
long sys_getresuid(pt_regs* regs);
long sys_getresgid(pt_regs* regs);
long sys_getuid(pt_regs* regs);
long sys_geteuid(pt_regs* regs);
long sys_getgid(pt_regs* regs);
long sys_getegid(pt_regs* regs);
long sys_getpid(pt_regs* regs);
long sys_gettid(pt_regs* regs);
long sys_getppid(pt_regs* regs);
ORVEK_C_END

}  // namespace orvek
