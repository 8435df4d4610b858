// What input asks of the transmit engine is recorded, as for the socket-call
// tests (their recording is shared), plus the delayed ACK and the MSS a
// SYN-ACK hands to the Fast Open cache; a congestion state change only sets
// the state.
#include "../tcp_calls/wraps.cpp"

#include "input_fixture.h"

namespace inputtest {

int& delayed_acks()
{
    static int n;
    return n;
}

int& fastopen_cached_mss()
{
    static int mss;
    return mss;
}

}  // namespace inputtest

extern "C" {
void __wrap__ZN5orvek20tcp_send_delayed_ackEPNS_4sockE(orvek::sock*) { inputtest::delayed_acks()++; }
void __wrap__ZN5orvek16tcp_set_ca_stateEPNS_4sockEh(orvek::sock* sk, orvek::u8 state)
{
    orvek::inet_csk(sk)->ca_state = state & 0x1f;
}
void __wrap__ZN5orvek22tcp_fastopen_cache_setEPNS_4sockEtPNS_19tcp_fastopen_cookieEbt(orvek::sock*, orvek::u16 mss,
                                                                                        orvek::tcp_fastopen_cookie*,
                                                                                        bool, orvek::u16)
{
    inputtest::fastopen_cached_mss() = mss;
}
}
