// TODO(interim): the output lookup and the inbound checks come with the
// rest of the policy database; until then every flow is allowed
// untransformed and its route is returned as it is, and a lookup in ICMP
// mode finds no policy (-ENOENT, the route released).
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/xfrm.h>

namespace orvek {

dst_entry* xfrm_lookup_with_ifid(struct net*, dst_entry* dst_orig, const void*, u16, const sock*, int flags, u32)
{
    if (flags & XFRM_LOOKUP_ICMP) {
        dst_release(dst_orig);
        return static_cast<dst_entry*>(ERR_PTR(-ENOENT));
    }
    return dst_orig;
}

bool xfrm6_policy_check_in(struct net*, sk_buff*) { return true; }
bool xfrm6_policy_check_fwd(struct net*, sk_buff*) { return true; }
bool xfrm6_route_forward(sk_buff*) { return true; }

}  // namespace orvek
