// What the eTSEC (gianfar) and the QUICC Engine's UCC Ethernet controller
// share: the MAC block's first configuration register and the length field
// of a buffer descriptor's first word.
#pragma once

#include <orvek/types.h>

namespace orvek {

// MACCFG1: soft reset, flow control and the two enables.
constexpr u32 MACCFG1_SOFT_RESET = 0x80000000, MACCFG1_RX_FLOW = 0x20, MACCFG1_TX_FLOW = 0x10,
              MACCFG1_RX_EN = 0x04, MACCFG1_TX_EN = 0x01;

// A buffer descriptor's data length: the low 16 bits of its status word.
constexpr u32 BD_LENGTH_MASK = 0xffff;

}  // namespace orvek
