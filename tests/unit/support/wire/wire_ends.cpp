// The ends of an impaired wire.
#include "wire_ends.h"

namespace testsupport {

lwip_clock::lwip_clock(const lwip_copy& copy, unsigned tick_ms) : copy_(copy), tick_ns_(uint64_t(tick_ms) * 1000000)
{
    tick_.ev = {};
    tick_.ev.fn = fire;
    tick_.clock = this;
    sync();
    arm();
}

lwip_clock::~lwip_clock()
{
    // The event is a member of this object, so one left queued would fire into freed memory.
    if (tick_.ev.queued)
        orvek::host_event_cancel(&tick_.ev);
}

void lwip_clock::sync()
{
    unsigned long now_ms = (unsigned long)(wire_now_ns() / 1000000);
    unsigned long at = copy_.clock();
    // Both values are unsigned: if the copy's clock were ahead, the difference would wrap into a
    // huge advance.
    if (now_ms > at)
        copy_.advance(unsigned(now_ms - at));
}

void lwip_clock::arm()
{
    // Strictly after now, on a whole multiple of the tick: with 5 ms ticks, 12 ms gives 15 ms, and
    // exactly 15 ms gives 20 ms.
    orvek::host_event_schedule(&tick_.ev, wire_ticks((wire_now_ns() / tick_ns_ + 1) * tick_ns_));
}

void lwip_clock::fire(orvek::host_event* ev)
{
    // The cast relies on ev staying the first member of tick.
    lwip_clock* c = reinterpret_cast<tick*>(ev)->clock;
    c->sync();
    c->arm();
}

lwip_end::lwip_end(impaired_wire& wire, int side, const lwip_copy& copy, const unsigned char mac[6], const char* addr,
                   const char* netmask, unsigned mtu, const char* gateway)
    : copy(copy), clock(copy), wire_(wire), side_(side)
{
    // The clock member has already synced the copy to the present by now.
    peer = copy.make(mac, addr, netmask, gateway, mtu, impaired_wire::lwip_tx, wire.port(side));
    wire.attach(side, rx, this);
}

lwip_end::~lwip_end()
{
    // Detached first, so that no frame reaches rx with a released peer.
    wire_.attach(side_, nullptr, nullptr);
    if (peer)
        copy.release(peer);
}

void lwip_end::rx(void* ctx, const uint8_t* frame, size_t len)
{
    auto* e = static_cast<lwip_end*>(ctx);
    e->clock.sync();
    // A refused peer still leaves the end attached; its frames are dropped here.
    if (e->peer)
        e->copy.input(e->peer, frame, len);
}

namespace {

void etsec_rx(void* ctx, const uint8_t* frame, size_t len)
{
    orvek::host_etsec_receive(static_cast<orvek::host_etsec*>(ctx), frame, len);
}

}  // namespace

void wire_attach_etsec(impaired_wire& wire, int side, orvek::host_etsec* model)
{
    wire.attach(side, etsec_rx, model);
}

}  // namespace testsupport
