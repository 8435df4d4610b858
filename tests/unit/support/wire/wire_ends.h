// The ends a test puts on an impaired wire: an lwIP peer of either copy,
// whose clock follows the simulated board's virtual time, and an eTSEC
// controller model.
#pragma once

#include <cstdint>

#include <orvek/host/etsec_model.h>
#include <orvek/host/platform.h>

#include "support/lwip/lwip_copy.h"
#include "support/wire/impaired_wire.h"

namespace testsupport {

// Keeps one lwIP copy's clock at the board's virtual time (whole
// milliseconds): every tick_ms of virtual time through a device-model event,
// and whenever sync is called. Several clocks of one copy agree (each moves
// the copy's clock up to the present, never back).
class lwip_clock {
public:
    explicit lwip_clock(const lwip_copy& copy, unsigned tick_ms = 5);
    ~lwip_clock();
    lwip_clock(const lwip_clock&) = delete;
    lwip_clock& operator=(const lwip_clock&) = delete;
    void sync();

private:
    struct tick {
        orvek::host_event ev;
        lwip_clock* clock;
    };
    static void fire(orvek::host_event* ev);
    void arm();

    const lwip_copy& copy_;
    uint64_t tick_ns_;
    tick tick_;
};

// An lwIP peer of `copy` on end `side` of the wire, with the given MAC
// address, IPv4 address and netmask, MTU and IPv4 gateway (none when null):
// what it sends goes onto the wire, what arrives at the end goes into it
// after its copy's clock has caught up. The end owns the peer (freed with
// it, and its TCP handles with it).
class lwip_end {
public:
    lwip_end(impaired_wire& wire, int side, const lwip_copy& copy, const unsigned char mac[6], const char* addr,
             const char* netmask, unsigned mtu = 1500, const char* gateway = nullptr);
    ~lwip_end();
    lwip_end(const lwip_end&) = delete;
    lwip_end& operator=(const lwip_end&) = delete;

    const lwip_copy& copy;
    lwpeer* peer = nullptr;  // null when lwIP refused the arguments
    lwip_clock clock;

private:
    static void rx(void* ctx, const uint8_t* frame, size_t len);
    impaired_wire& wire_;
    int side_;
};

// Frames arriving at end `side` go to the controller model's receiver. The
// model's transmit function must be impaired_wire::etsec_tx with
// wire.port(side) as its context (host_etsec_init's arguments), or a test's
// function that calls it.
void wire_attach_etsec(impaired_wire& wire, int side, orvek::host_etsec* model);

}  // namespace testsupport
