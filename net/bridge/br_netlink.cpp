// Link messages for bridge ports.
#include "br_private.h"

namespace orvek {

// TODO(interim): no RTM_NEWLINK/RTM_DELLINK is sent for bridge ports until the bridge's link messages exist.
void br_ifinfo_notify(int, const net_bridge*, const net_bridge_port*) {}

}  // namespace orvek
