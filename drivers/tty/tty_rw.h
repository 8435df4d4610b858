// What the read, write, ioctl and hang-up code of the TTY core shares: the
// console redirection, the file-to-tty lookup that tolerates a file without
// one, and the time stamps of a tty's files.
#pragma once

#include <orvek/compiler.h>
#include <orvek/tty.h>

namespace orvek {

struct file;
struct inode;

// The file console writes are redirected to (with a file reference), or
// null; changed with interrupts disabled.
extern file* redirect;

ORVEK_C_BEGIN
// The file's tty, or null when the file has no per-file record.
tty_struct* tty_of_file(file* f);
// For a null tty: the "NULL tty" warning naming routine, and true.
bool tty_paranoia_check(tty_struct* tty, inode* ino, const char* routine);
// Moves the modification (mtime) or access time of the tty's files to now,
// in steps of 8 seconds.
void tty_update_time(tty_struct* tty, bool mtime);
ORVEK_C_END

}  // namespace orvek
