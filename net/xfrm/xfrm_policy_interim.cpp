// TODO(interim): IPsec policies come with the IPsec layer; until then every
// flow is allowed untransformed and its route is returned as it is.
#include <orvek/xfrm.h>

namespace orvek {

dst_entry* xfrm_lookup_with_ifid(struct net*, dst_entry* dst_orig, const void*, u16, const sock*, int, u32)
{
    return dst_orig;
}

}  // namespace orvek
