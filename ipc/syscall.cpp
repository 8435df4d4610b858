// The ipc multiplexer: the older single entry to every System V IPC
// operation, which 32-bit user libraries still use (semop and the 32-bit
// time semtimedop in particular). Control calls use the old records unless
// the command carries IPC_64.
#include <orvek/arch/ptrace.h>
#include <orvek/errno.h>
#include <orvek/ipc.h>
#include <orvek/time.h>
#include <orvek/uaccess.h>

#include "util.h"

namespace orvek {

namespace {

constexpr unsigned SEMOP = 1;
constexpr unsigned SEMGET = 2;
constexpr unsigned SEMCTL = 3;
constexpr unsigned SEMTIMEDOP = 4;
constexpr unsigned MSGSND = 11;
constexpr unsigned MSGRCV = 12;
constexpr unsigned MSGGET = 13;
constexpr unsigned MSGCTL = 14;

// The record version 0 of MSGRCV points at: the buffer and the type.
struct ipc_msgrcv_args {
    u32 msgp;
    s32 msgtyp;
};
static_assert(sizeof(ipc_msgrcv_args) == 8);

}  // namespace

long ksys_ipc(unsigned call, int first, unsigned long second, unsigned long third, void __user* ptr, long fifth)
{
    int version = int(call >> 16);
    call &= 0xffff;
    switch (call) {
    case SEMOP:
        return __do_semtimedop(first, ptr, unsigned(second), nullptr);
    case SEMTIMEDOP: {
        if (!fifth)
            return __do_semtimedop(first, ptr, unsigned(second), nullptr);
        timespec64 ts;
        if (get_old_timespec32(&ts, reinterpret_cast<const old_timespec32 __user*>(fifth)))
            return -EFAULT;
        return __do_semtimedop(first, ptr, unsigned(second), &ts);
    }
    case SEMGET:
        return ksys_semget(first, int(second), int(third));
    case SEMCTL: {
        if (!ptr)
            return -EINVAL;
        u32 arg;
        if (get_user(arg, static_cast<const u32 __user*>(ptr)))
            return -EFAULT;
        int cmd = int(third);
        int v = ipc_parse_version(&cmd);
        return ksys_semctl(first, int(second), cmd, arg, v);
    }
    case MSGSND:
        return ksys_msgsnd(first, ptr, second, int(third));
    case MSGRCV:
        if (version == 0) {
            if (!ptr)
                return -EINVAL;
            ipc_msgrcv_args tmp;
            if (copy_from_user(&tmp, ptr, sizeof(tmp)))
                return -EFAULT;
            return ksys_msgrcv(first, reinterpret_cast<void __user*>(uintptr_t(tmp.msgp)), second, tmp.msgtyp,
                               int(third));
        }
        return ksys_msgrcv(first, ptr, second, fifth, int(third));
    case MSGGET:
        return ksys_msgget(first, int(second));
    case MSGCTL: {
        int cmd = int(second);
        int v = ipc_parse_version(&cmd);
        return ksys_msgctl(first, cmd, ptr, v);
    }
    default:
        return ipc_shm_call(call, version, first, second, third, ptr);
    }
}

long sys_ipc(pt_regs* regs)
{
    return ksys_ipc(unsigned(syscall_arg(regs, 0)), int(syscall_arg(regs, 1)), syscall_arg(regs, 2),
                    syscall_arg(regs, 3), reinterpret_cast<void __user*>(syscall_arg(regs, 4)),
                    long(syscall_arg(regs, 5)));
}

}  // namespace orvek
