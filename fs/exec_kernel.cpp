// The kernel's own program start (the first user program, the user-mode
// helper): the exec of fs/exec.cpp with kernel vectors. A file of its own,
// so that a test executable may start programs of its own instead.
#include <orvek/fs.h>

#include "exec_internal.h"

namespace orvek {

int kernel_execve(const char* filename, const char* const* argv, const char* const* envp)
{
    return kernel_execve_common(filename, argv, envp);
}

}  // namespace orvek
