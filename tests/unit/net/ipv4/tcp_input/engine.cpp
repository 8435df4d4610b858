// What input asks of the transmit engine is recorded, as for the socket-call
// tests (their recording is shared), plus the delayed ACK; a congestion
// state change only sets the state.
#include "../tcp_calls/wraps.cpp"

#include "input_fixture.h"

namespace inputtest {

int& delayed_acks()
{
    static int n;
    return n;
}

}  // namespace inputtest

extern "C" {
void __wrap__ZN5orvek20tcp_send_delayed_ackEPNS_4sockE(orvek::sock*) { inputtest::delayed_acks()++; }
void __wrap__ZN5orvek16tcp_set_ca_stateEPNS_4sockEh(orvek::sock* sk, orvek::u8 state)
{
    orvek::inet_csk(sk)->ca_state = state & 0x1f;
}
}
