// 802.1Q: the receive hook the device core calls for a frame with an
// out-of-band tag.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct sk_buff;

ORVEK_C_BEGIN
// Hands a tagged frame to the VLAN device of its tag: true when it now
// belongs to that device (the receive core runs again); false otherwise,
// with *skbp none when the frame was consumed.
bool vlan_do_receive(sk_buff** skbp);
ORVEK_C_END

}  // namespace orvek
