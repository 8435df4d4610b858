// System V IPC calls: message queues, semaphore sets, shared memory, the
// ipc multiplexer.
// Each ksys_ function takes the call's arguments and returns the result or
// a negative error; each sys_ function is the handler of its system call.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct pt_regs;
struct timespec64;

ORVEK_C_BEGIN
long ksys_msgget(int key, int msgflg);
long ksys_msgsnd(int msqid, const void __user* msgp, size_t msgsz, int msgflg);
long ksys_msgrcv(int msqid, void __user* msgp, size_t msgsz, long msgtyp, int msgflg);
// version: 0x100 for the current records, 0 for the old ones.
long ksys_msgctl(int msqid, int cmd, void __user* buf, int version);

long ksys_semget(int key, int nsems, int semflg);
// timeout: a relative time already read from user space, or null.
long __do_semtimedop(int semid, const void __user* tsops, unsigned nsops, const timespec64* timeout);
long ksys_semctl(int semid, int semnum, int cmd, unsigned long arg, int version);

long ksys_shmget(int key, size_t size, int shmflg);
// Attaches segment shmid at shmaddr (0: anywhere), aligned to shmlba: 0
// with the address at *raddr, or a negative error.
long do_shmat(int shmid, char __user* shmaddr, int shmflg, unsigned long* raddr, unsigned long shmlba);
long ksys_shmdt(char __user* shmaddr);
long ksys_shmctl(int shmid, int cmd, void __user* buf, int version);

long ksys_ipc(unsigned call, int first, unsigned long second, unsigned long third, void __user* ptr, long fifth);

long sys_ipc(pt_regs* regs);
long sys_semget(pt_regs* regs);
long sys_semctl(pt_regs* regs);
long sys_semtimedop(pt_regs* regs);
long sys_shmget(pt_regs* regs);
long sys_shmctl(pt_regs* regs);
long sys_shmat(pt_regs* regs);
long sys_shmdt(pt_regs* regs);
long sys_msgget(pt_regs* regs);
long sys_msgsnd(pt_regs* regs);
long sys_msgrcv(pt_regs* regs);
long sys_msgctl(pt_regs* regs);
ORVEK_C_END

}  // namespace orvek
