// Directory notification through fcntl(F_NOTIFY): an open directory asks to
// have its signal owner sent a signal when entries of the directory are
// accessed, modified, created, deleted, renamed or changed in attributes.
// One system-wide notification group holds a mark per watched directory,
// and each registering open file is one registration on that mark.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

// The host C library defines macros of these names; they are hidden here and
// restored at the end, so tests may include both.
#pragma push_macro("DN_ACCESS")
#undef DN_ACCESS
#pragma push_macro("DN_MODIFY")
#undef DN_MODIFY
#pragma push_macro("DN_CREATE")
#undef DN_CREATE
#pragma push_macro("DN_DELETE")
#undef DN_DELETE
#pragma push_macro("DN_RENAME")
#undef DN_RENAME
#pragma push_macro("DN_ATTRIB")
#undef DN_ATTRIB
#pragma push_macro("DN_MULTISHOT")
#undef DN_MULTISHOT

namespace orvek {

struct file;

// F_NOTIFY argument bits.
constexpr unsigned DN_ACCESS = 0x1;
constexpr unsigned DN_MODIFY = 0x2;
constexpr unsigned DN_CREATE = 0x4;
constexpr unsigned DN_DELETE = 0x8;
constexpr unsigned DN_RENAME = 0x10;
constexpr unsigned DN_ATTRIB = 0x20;
// Keep the registration after a signal.
constexpr unsigned DN_MULTISHOT = 0x80000000;

ORVEK_C_BEGIN
// F_NOTIFY of fcntl on descriptor fd of the calling task, which refers to f:
// registers the converted events of arg for f (merging with f's existing
// registration from the same descriptor table), or with no event bits
// removes f's registration. 0, -EINVAL (switched off), -ENOTDIR, -ENOMEM or
// an error of attaching the mark. A descriptor closed meanwhile gives 0 and
// registers nothing.
int fcntl_dirnotify(int fd, file* f, unsigned int arg);
// Every close of a descriptor of f through the table id: removes the
// registration f made through that table, and the directory's mark with its
// last registration.
void dnotify_flush(file* f, void* id);
// Start-up: the caches, the group and "fs/dir-notify-enable" (while that is
// 0, F_NOTIFY fails with -EINVAL).
int dnotify_init();
ORVEK_C_END

}  // namespace orvek

#pragma pop_macro("DN_ACCESS")
#pragma pop_macro("DN_MODIFY")
#pragma pop_macro("DN_CREATE")
#pragma pop_macro("DN_DELETE")
#pragma pop_macro("DN_RENAME")
#pragma pop_macro("DN_ATTRIB")
#pragma pop_macro("DN_MULTISHOT")
