// Anonymous sealable tmpfs files (memfd_create) and the fcntl commands that
// add and read their seals.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct file;
struct pt_regs;

// memfd_create flags.
constexpr unsigned MFD_CLOEXEC = 0x01;
constexpr unsigned MFD_ALLOW_SEALING = 0x02;
constexpr unsigned MFD_HUGETLB = 0x04;  // refused: -ENOSYS
constexpr unsigned MFD_NOEXEC_SEAL = 0x08;
constexpr unsigned MFD_EXEC = 0x10;
constexpr unsigned MFD_ALL_FLAGS = MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_HUGETLB | MFD_NOEXEC_SEAL | MFD_EXEC;
// With MFD_HUGETLB, bits 26 to 31 may name a huge-page size.
constexpr unsigned MFD_HUGE_SHIFT = 26;
constexpr unsigned MFD_HUGE_MASK = 0x3f;

// The longest user's part of a memfd name, terminator not counted; the
// file's name is "memfd:" followed by it.
constexpr long MFD_NAME_MAX_LEN = 249;

// fcntl commands.
constexpr unsigned F_ADD_SEALS = 1033;
constexpr unsigned F_GET_SEALS = 1034;

ORVEK_C_BEGIN
// memfd_create(name, flags): a new descriptor of an unlinked tmpfs file, or
// -EINVAL (flags, name too long), -EFAULT, -EACCES (exec policy), -ENOSYS
// (huge pages), -ENOMEM, -EMFILE and the errors of the file's set-up.
long ksys_memfd_create(const char __user* uname, unsigned flags);
long sys_memfd_create(pt_regs* regs);
// F_ADD_SEALS and F_GET_SEALS of fcntl: the seals, 0 or a negative error;
// -EINVAL for any other command and for files that are not tmpfs files.
long memfd_fcntl(file* f, unsigned cmd, unsigned arg);
// The seals word of a tmpfs file, or null for any other file.
u32* memfd_file_seals_ptr(file* f);
ORVEK_C_END

}  // namespace orvek
