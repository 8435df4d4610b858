// TODO(interim): the I/O-wait form of schedule_timeout, which belongs beside
// io_schedule in the scheduler's switch code.
#include <orvek/sched/core.h>
#include <orvek/timer.h>
#include <orvek/wait.h>

namespace orvek {

long io_schedule_timeout(long timeout)
{
    int token = io_schedule_prepare();
    long ret = schedule_timeout(timeout);
    io_schedule_finish(token);
    return ret;
}

}  // namespace orvek
