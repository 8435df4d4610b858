// POSIX message queues: named queues of prioritised messages, each an inode
// of the "mqueue" file system, one superblock per IPC namespace.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct pt_regs;
struct ipc_namespace;
struct timespec64;
struct sigevent;

// Highest message priority + 1. The host C library has a macro of this
// name: it is set aside around the kernel's constant.
#pragma push_macro("MQ_PRIO_MAX")
#undef MQ_PRIO_MAX
constexpr unsigned MQ_PRIO_MAX = 32768;
#pragma pop_macro("MQ_PRIO_MAX")
// Limits a caller with CAP_SYS_RESOURCE may reach.
constexpr unsigned HARD_MSGMAX = 65536;
constexpr unsigned HARD_MSGSIZEMAX = 16777216;
constexpr unsigned long MQUEUE_MAGIC = 0x19800202;

// The attribute record of user space (32-bit words on this board).
struct mq_attr {
    s32 mq_flags;    // O_NONBLOCK or 0
    s32 mq_maxmsg;   // most messages queued
    s32 mq_msgsize;  // longest message
    s32 mq_curmsgs;  // messages queued now
    s32 __reserved[4];
};
static_assert(sizeof(mq_attr) == 32);


ORVEK_C_BEGIN
// A namespace's message-queue defaults and its internal mount: 0 or an
// error of the mount.
int mq_init_ns(ipc_namespace* ns);
// Cuts a dying namespace off its superblock (no queue can be made on it
// any more) and drops its internal mount.
void mq_clear_sbinfo(ipc_namespace* ns);
void mq_put_mnt(ipc_namespace* ns);
int init_mqueue_fs();

// The calls; each returns a result or a negative error. Timeouts are
// absolute real-time values already read from user space, or null.
long do_mq_open(const char __user* u_name, int oflag, umode_t mode, const mq_attr* attr);
long ksys_mq_unlink(const char __user* u_name);
long do_mq_timedsend(int mqdes, const char __user* u_msg_ptr, size_t msg_len, unsigned msg_prio,
                     const timespec64* ts);
long do_mq_timedreceive(int mqdes, char __user* u_msg_ptr, size_t msg_len, unsigned __user* u_msg_prio,
                        const timespec64* ts);
long do_mq_notify(int mqdes, const sigevent* notification);
long do_mq_getsetattr(int mqdes, const mq_attr* new_attr, mq_attr* old_attr);

long sys_mq_open(pt_regs* regs);
long sys_mq_unlink(pt_regs* regs);
long sys_mq_timedsend_time32(pt_regs* regs);
long sys_mq_timedreceive_time32(pt_regs* regs);
long sys_mq_notify(pt_regs* regs);
long sys_mq_getsetattr(pt_regs* regs);
long sys_mq_timedsend(pt_regs* regs);
long sys_mq_timedreceive(pt_regs* regs);
ORVEK_C_END

}  // namespace orvek
