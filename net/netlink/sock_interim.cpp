// TODO(interim): no file is a netlink socket until netlink sockets exist;
// the netlink core owns the lookup.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/netlink.h>

namespace orvek {

sock* netlink_getsockbyfilp(file*) { return ERR_PTR<sock>(-ENOTSOCK); }

}  // namespace orvek
