// Private to the splice engine and the splice system calls.
#pragma once

namespace orvek {

struct pipe_info;

// Wake the readers (data arrived) or the writers (slots were freed) of a
// pipe: one exclusive sleeper and every poll registration, then the
// asynchronous-notification owners.
void splice_wakeup_readers(pipe_info* pipe);
void splice_wakeup_writers(pipe_info* pipe);
// Pipe locked: waits until it has room. 0, -EPIPE (no readers, SIGPIPE
// sent), -EAGAIN (SPLICE_F_NONBLOCK) or -ERESTARTSYS.
int splice_wait_for_space(pipe_info* pipe, unsigned int flags);

}  // namespace orvek
