// TODO(interim): the RTNL as a plain mutex until rtnetlink defines it.
#include <orvek/mutex.h>
#include <orvek/rtnetlink.h>

namespace orvek {

namespace {

DEFINE_MUTEX(rtnl_mutex);

}  // namespace

void rtnl_lock() { mutex_lock(&rtnl_mutex); }
void rtnl_unlock() { mutex_unlock(&rtnl_mutex); }
bool rtnl_is_locked() { return mutex_is_locked(&rtnl_mutex); }

}  // namespace orvek
