// TODO(interim): no VLAN device exists before the 802.1Q code, so no tag
// finds one and the frame stays with its device, tag and all.
#include <orvek/if_vlan.h>

namespace orvek {

bool vlan_do_receive(sk_buff**) { return false; }

}  // namespace orvek
