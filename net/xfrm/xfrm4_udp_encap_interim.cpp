// TODO(interim): the ESP-in-UDP receiver comes with the IPsec layer; until
// then no security association exists to decapsulate into, and every
// datagram on an encapsulation socket goes on as plain UDP.
#include <orvek/xfrm.h>

namespace orvek {

int xfrm4_udp_encap_rcv(sock*, sk_buff*) { return 1; }

}  // namespace orvek
