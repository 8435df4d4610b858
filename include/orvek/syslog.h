// The syslog system call and the /dev/kmsg device: plain text lines from one
// shared read position, or one extended record per read for each opener.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct file;
struct inode;
struct pt_regs;
struct poll_table_struct;
struct file_operations;
struct waitqueue_head;

constexpr int SYSLOG_ACTION_CLOSE = 0;
constexpr int SYSLOG_ACTION_OPEN = 1;
constexpr int SYSLOG_ACTION_READ = 2;
constexpr int SYSLOG_ACTION_READ_ALL = 3;
constexpr int SYSLOG_ACTION_READ_CLEAR = 4;
constexpr int SYSLOG_ACTION_CLEAR = 5;
constexpr int SYSLOG_ACTION_CONSOLE_OFF = 6;
constexpr int SYSLOG_ACTION_CONSOLE_ON = 7;
constexpr int SYSLOG_ACTION_CONSOLE_LEVEL = 8;
constexpr int SYSLOG_ACTION_SIZE_UNREAD = 9;
constexpr int SYSLOG_ACTION_SIZE_BUFFER = 10;

// Who calls do_syslog: the system call (or a /dev/kmsg reader), or /proc/kmsg.
constexpr int SYSLOG_FROM_READER = 0;
constexpr int SYSLOG_FROM_PROC = 1;

ORVEK_C_BEGIN
// syslog(action, buffer, length): do_syslog from the system call.
long sys_syslog(pt_regs* regs);
// One syslog action (SYSLOG_ACTION_*): bytes copied, a size, 0, or -EPERM,
// -EINVAL, -EFAULT, -ENOMEM.
int do_syslog(int type, char __user* buf, int len, int source);
// 0 when the caller may run the action, else -EPERM.
int check_syslog_permissions(int type, int source);

// The /dev/kmsg file operations, each on the file's own reader record.
int devkmsg_open(inode* ino, file* f);
int devkmsg_release(inode* ino, file* f);
// One record per call in the extended format: its length, -EAGAIN (no
// record, non-blocking), -EPIPE (records lost; the next read goes on from
// the oldest left), -EINVAL (count too small; the record is skipped),
// -EFAULT.
ssize_t devkmsg_read(file* f, char __user* buf, size_t count, loff_t* ppos);
// One log record per call, with an optional "<N>" priority prefix; count or
// -EINVAL (above 1024 bytes), -ENOMEM, -EFAULT.
ssize_t devkmsg_write(file* f, const char __user* buf, size_t count);
// offset must be 0: whence 0 oldest record, 3 first after the last clear,
// 2 the end.
loff_t devkmsg_llseek(file* f, loff_t offset, int whence);
unsigned devkmsg_poll(file* f, poll_table_struct* wait);
extern const file_operations kmsg_fops;
// Woken when records are added to the log.
extern waitqueue_head log_wait;
ORVEK_C_END

}  // namespace orvek
