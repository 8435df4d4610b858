// TODO(interim): a task's command name is copied under no lock of its own
// until the program loader and its task lock exist.
#include <orvek/binfmts.h>
#include <orvek/sched.h>
#include <orvek/string.h>

namespace orvek {

void __set_task_comm(task_struct* tsk, const char* buf, bool) { strscpy(tsk->comm, buf, sizeof(tsk->comm)); }

char* __get_task_comm(char* buf, size_t buf_size, task_struct* tsk)
{
    strscpy(buf, tsk->comm, buf_size);
    return buf;
}

}  // namespace orvek
