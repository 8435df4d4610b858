// TODO(interim): per-socket IPsec policies come with the IPsec layer; until
// then the request is refused as an unknown option.
#include <orvek/errno.h>
#include <orvek/xfrm.h>

namespace orvek {

int xfrm_user_policy(sock*, int, sockptr_t, int) { return -ENOPROTOOPT; }

}  // namespace orvek
