// TODO(interim): the default discipline kind is the stand-in FIFO, the only
// kind there is, until the scheduler's registry of kinds exists.
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/pkt_sched.h>
#include <orvek/string.h>

namespace orvek {

namespace {
constexpr const char* default_kind = "pfifo_fast";
}

void qdisc_get_default(char* name, size_t len) { strscpy(name, default_kind, len); }

int qdisc_set_default(const char* name)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return strcmp(name, default_kind) ? -ENOENT : 0;
}

}  // namespace orvek
