// Directory notification through fcntl(F_NOTIFY).
//
// TODO(interim): the registration call only, until directory notification
// exists.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct file;

ORVEK_C_BEGIN
// F_NOTIFY of fcntl: registers (or with no events removes) the file's
// interest in changes of its directory: 0 or a negative error.
int fcntl_dirnotify(int fd, file* f, unsigned int arg);
ORVEK_C_END

}  // namespace orvek
