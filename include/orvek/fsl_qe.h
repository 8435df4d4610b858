// Services of the QUICC Engine that its Ethernet and MDIO drivers call.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

ORVEK_C_BEGIN
// Routes the QUICC Engine's MII management signals to UCC ucc_num
// (numbered from 0): 0 or a negative error.
int ucc_set_qe_mux_mii_mng(unsigned int ucc_num);
ORVEK_C_END

}  // namespace orvek
