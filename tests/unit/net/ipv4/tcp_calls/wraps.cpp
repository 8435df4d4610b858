// What the socket calls ask of the transmit engine, the timers and the
// connection tables is recorded here instead of run, and the socket-call
// tests get their TCP sockets.
#include "tcp_fixture.h"

namespace tcptest {

engine_calls& engine()
{
    static engine_calls e;
    return e;
}

namespace {

// TCP's protocol record with a constructor of the IPv4 family's shape, for
// a switch entry of the tests' own while TCP has none.
proto ttcp_prot;
int ttcp_init(struct sock* sk)
{
    tcp_init_sock(sk);
    inet_csk(sk)->af_ops = &ipv4_specific;
    return 0;
}
inet_protosw ttcp_entry = {.type = SOCK_STREAM, .protocol = IPPROTO_TCP, .prot = &ttcp_prot, .ops = &inet_stream_ops,
                           .flags = INET_PROTOSW_ICSK};
bool own_entry = false;

// The namespace's TCP settings as its start-up sets them, where still unset.
void tcp_settings_defaults(net* net)
{
    auto& v4 = net->ipv4;
    auto fill = [](auto& field, auto value) {
        if (!field)
            field = value;
    };
    fill(v4.sysctl_tcp_wmem[0], 4096);
    fill(v4.sysctl_tcp_wmem[1], 16384);
    fill(v4.sysctl_tcp_wmem[2], 4 * 1024 * 1024);
    fill(v4.sysctl_tcp_rmem[0], 4096);
    fill(v4.sysctl_tcp_rmem[1], 131072);
    fill(v4.sysctl_tcp_rmem[2], 6 * 1024 * 1024);
    fill(v4.sysctl_tcp_reordering, 3);
    fill(v4.sysctl_tcp_keepalive_time, int(TCP_KEEPALIVE_TIME));
    fill(v4.sysctl_tcp_keepalive_intvl, int(TCP_KEEPALIVE_INTVL));
    fill(v4.sysctl_tcp_keepalive_probes, u8(9));
    fill(v4.sysctl_tcp_syn_retries, u8(6));
    fill(v4.sysctl_tcp_fin_timeout, int(TCP_FIN_TIMEOUT));
    fill(v4.sysctl_tcp_pingpong_thresh, u8(1));
    fill(v4.sysctl_tcp_fastopen, 1);
    fill(v4.sysctl_tcp_autocorking, u8(1));
    fill(v4.sysctl_tcp_notsent_lowat, ~0u);
}

}  // namespace

void TcpTest::SetUpTestSuite()
{
    tcp_settings_defaults(&init_net);
    socket* sock = nullptr;
    if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock) == 0) {
        sock_release(sock);
        return;
    }
    static bool registered = false;
    if (!registered) {
        ttcp_prot = tcp_prot;
        ttcp_prot.init = ttcp_init;
        ASSERT_EQ(proto_register(&ttcp_prot, 1), 0);
        registered = true;
    }
    inet_register_protosw(&ttcp_entry);
    own_entry = true;
}

void TcpTest::TearDownTestSuite()
{
    if (!own_entry)
        return;
    inet_unregister_protosw(&ttcp_entry);
    own_entry = false;
}

}  // namespace tcptest

using namespace orvek;
using tcptest::engine;

extern "C" {
void __wrap__ZN5orvek12tcp_send_ackEPNS_4sockE(struct sock*) { engine().acks++; }
void __wrap__ZN5orvek12tcp_send_finEPNS_4sockE(struct sock*) { engine().fins++; }
void __wrap__ZN5orvek21tcp_send_active_resetEPNS_4sockENS_5gfp_tE(struct sock*, gfp_t) { engine().resets++; }
void __wrap__ZN5orvek21tcp_send_window_probeEPNS_4sockE(struct sock*) { engine().window_probes++; }
void __wrap__ZN5orvek25__tcp_push_pending_framesEPNS_4sockEji(struct sock*, unsigned mss, int nonagle)
{
    engine().pushes++;
    engine().last_push_mss = mss;
    engine().last_push_nonagle = nonagle;
}
void __wrap__ZN5orvek12tcp_push_oneEPNS_4sockEj(struct sock*, unsigned) { engine().push_ones++; }
void __wrap__ZN5orvek13tcp_time_waitEPNS_4sockEii(struct sock*, int state, int timeo)
{
    engine().time_waits++;
    engine().time_wait_state = state;
    engine().time_wait_timeo = timeo;
}
void __wrap__ZN5orvek30inet_csk_reset_keepalive_timerEPNS_4sockEm(struct sock*, unsigned long len)
{
    engine().keepalives++;
    engine().keepalive_len = len;
}
void __wrap__ZN5orvek13inet_put_portEPNS_4sockE(struct sock*) { engine().put_ports++; }
void __wrap__ZN5orvek20inet_csk_listen_stopEPNS_4sockE(struct sock*) { engine().listen_stops++; }
// The error and the end of the connection, as input's form does them.
void __wrap__ZN5orvek19tcp_done_with_errorEPNS_4sockEi(struct sock* sk, int err)
{
    engine().done_errors++;
    engine().done_error = err;
    WRITE_ONCE(sk->sk_err, err);
    tcp_done(sk);
}
void __wrap__ZN5orvek15tcp_chrono_stopEPNS_4sockENS_10tcp_chronoE(struct sock*, tcp_chrono type)
{
    engine().chrono_stops.push_back(type);
}
void __wrap__ZN5orvek16tcp_chrono_startEPNS_4sockENS_10tcp_chronoE(struct sock*, tcp_chrono type)
{
    engine().chrono_starts.push_back(type);
}
void __wrap__ZN5orvek16tcp_cwnd_restartEPNS_4sockEi(struct sock*, s32) { engine().cwnd_restarts++; }
}
