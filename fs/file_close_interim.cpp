// TODO(interim): the two steps of close that the file table does not have
// yet: taking a descriptor out with its reference, and a release that has
// run before the caller goes on.
#include <orvek/fdtable.h>
#include <orvek/irqflags.h>
#include <orvek/task_work.h>

namespace orvek {

file* close_fd_get_file(unsigned int fd)
{
    files_struct* files = current->files;
    if (!files || fd >= NR_OPEN_INTERIM)
        return nullptr;
    unsigned long irq = local_irq_save();
    file* f = files->fd_array[fd];
    files->fd_array[fd] = nullptr;
    local_irq_restore(irq);
    if (f)
        put_unused_fd(fd);
    return f;
}

void __fput_sync(file* f)
{
    // fput queues the release as task work for a user task; running the
    // queue now releases it at once.
    fput(f);
    task_work_run();
}

}  // namespace orvek
