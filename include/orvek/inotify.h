// inotify: watching inodes through a descriptor. Each watch is a mark of the
// descriptor's notification group on one inode, named by a watch descriptor
// (wd); reads return fixed 16-byte records, each followed by a name padded
// with zeros to a multiple of 16.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct pt_regs;

// Event and watch bits of the user-visible mask (the event bits equal the
// notification core's).
constexpr u32 IN_ACCESS = 0x00000001;
constexpr u32 IN_MODIFY = 0x00000002;
constexpr u32 IN_ATTRIB = 0x00000004;
constexpr u32 IN_CLOSE_WRITE = 0x00000008;
constexpr u32 IN_CLOSE_NOWRITE = 0x00000010;
constexpr u32 IN_OPEN = 0x00000020;
constexpr u32 IN_MOVED_FROM = 0x00000040;
constexpr u32 IN_MOVED_TO = 0x00000080;
constexpr u32 IN_CREATE = 0x00000100;
constexpr u32 IN_DELETE = 0x00000200;
constexpr u32 IN_DELETE_SELF = 0x00000400;
constexpr u32 IN_MOVE_SELF = 0x00000800;
constexpr u32 IN_UNMOUNT = 0x00002000;
constexpr u32 IN_Q_OVERFLOW = 0x00004000;
constexpr u32 IN_IGNORED = 0x00008000;
constexpr u32 IN_ONLYDIR = 0x01000000;
constexpr u32 IN_DONT_FOLLOW = 0x02000000;
constexpr u32 IN_EXCL_UNLINK = 0x04000000;
constexpr u32 IN_MASK_CREATE = 0x10000000;
constexpr u32 IN_MASK_ADD = 0x20000000;
constexpr u32 IN_ISDIR = 0x40000000;
constexpr u32 IN_ONESHOT = 0x80000000;

// The twelve event bits a watch can ask for.
constexpr u32 IN_ALL_EVENTS = 0x00000FFF;
// Every bit an add_watch mask may hold.
constexpr u32 IN_ALL_WATCH_BITS = 0xF700EFFF;
// The bits a read record's mask can show.
constexpr u32 IN_RECORD_MASK = 0x4000EFFF;

// inotify_init1 flags (the open-flag values of this processor family).
constexpr unsigned IN_NONBLOCK = 0x800;
constexpr unsigned IN_CLOEXEC = 0x80000;

// One read record, big-endian on the board; len bytes of name follow.
struct inotify_event {
    s32 wd;      // -1 for the overflow record
    u32 mask;
    u32 cookie;  // shared by the two halves of a rename; 0 when none
    u32 len;     // 0, or the name length plus 1 rounded up to 16
};
static_assert(sizeof(inotify_event) == 16);

ORVEK_C_BEGIN
long sys_inotify_init(pt_regs* regs);
long sys_inotify_init1(pt_regs* regs);
long sys_inotify_add_watch(pt_regs* regs);
long sys_inotify_rm_watch(pt_regs* regs);
ORVEK_C_END

}  // namespace orvek
