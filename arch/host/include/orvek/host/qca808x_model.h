// The cable diagnostics of a Qualcomm Atheros QCA808x PHY, on the generic
// PHY model (<orvek/host/phy_model.h>).
//
// Writing register 22 with bit 15 set starts a test of the four pairs. It
// runs for test_ns of virtual time, reading 0 in the result registers; then
// bit 15 clears, the status register (device 3, 0x8064: pair A in bits
// 12-15, B in 8-11, C in 4-7, D in 0-3) holds each pair's code and each
// pair's distance register (device 3, 0x8065 + pair) its fault distance in
// 0.824 m steps: in the high byte for a same-pair short (code 3), in the low
// byte for the other fault codes, 0 without a fault. A stuck controller
// never clears bit 15.
#pragma once

#include <orvek/host/phy_model.h>
#include <orvek/types.h>

namespace orvek {

struct host_qca808x_pair {
    u8 code;   // 0-15, as the chip reports it
    u8 steps;  // fault distance in 0.824 m steps
};

struct host_qca808x {
    host_phy* phy;
    host_qca808x_pair pair[4];  // the cable as the next test finds it (A-D)
    u64 test_ns;                // how long a test runs, default 20 ms
    bool stuck;                 // a test never completes
    unsigned tests;             // tests started
    host_event done;            // completes the running test
};

// Puts the diagnostics on phy (a cable with four good pairs).
void host_qca808x_attach(host_qca808x* q, host_phy* phy);
// Cancels a running test and takes the diagnostics off the model.
void host_qca808x_detach(host_qca808x* q);

}  // namespace orvek
