// An lwIP host, a copy of an independent stack, on one bridge port's wire:
// what it sends is kept until the test hands it to the port.
#pragma once

#include <vector>

#include "bridge_support.h"
#include "support/lwip/lwip_copy.h"

namespace brtest {

struct lwip_host {
    const testsupport::lwip_copy& copy;
    port_nic& nic;
    lwpeer* peer = nullptr;
    std::vector<bytes> out;  // frames the host sent, not yet on the wire
    lwip_host(const testsupport::lwip_copy& c, port_nic& n, const unsigned char mac[6], const char* ip)
        : copy(c), nic(n)
    {
        peer = copy.make(mac, ip, "255.255.255.0", "0.0.0.0", 1500, &lwip_host::tx, this);
        EXPECT_NE(peer, nullptr);
    }
    ~lwip_host() { copy.release(peer); }
    static void tx(void* ctx, const void* frame, size_t len)
    {
        auto* h = static_cast<lwip_host*>(ctx);
        const auto* b = static_cast<const uint8_t*>(frame);
        h->out.emplace_back(b, b + len);
    }
};

}  // namespace brtest
