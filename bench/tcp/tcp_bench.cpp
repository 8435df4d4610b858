// TCP through eTSEC controller models against lwIP on the same kind of
// wire, in the same run.
//
// The kernel: the controller of the fixture tree at ethernet@81000 on
// 10.9.0.1/24, its frames carried by a simulated wire (100 us each way, an
// optional loss rate) to an lwIP host at 10.9.0.2 (the first copy of lwIP
// of this benchmark) and to the controller at ethernet@88000, whose device
// was moved into a second namespace, at 10.9.0.3. lwIP against lwIP: two
// copies of lwIP at 10.8.0.1 and 10.8.0.2 on a wire of their own, the same
// delay and loss. lwIP's clocks follow the board's virtual time.
//
// Connections per second: connect, a 1-byte exchange each way and close,
// kernel to lwIP, lwIP to kernel, kernel to kernel across the namespaces
// and lwIP to lwIP. Bulk: MB/s from the kernel to lwIP, from lwIP to the
// kernel, kernel to kernel and lwIP to lwIP, clean and with 1 % loss, the
// kernel's sides with cubic and with reno; kernel to lwIP, lwIP to kernel
// and lwIP to lwIP also over IPv6 (the kernel at fd00:9::1, lwIP at
// fd00:9::2; lwIP's pair at fd00:8::1 and fd00:8::2), beside IPv4 on the
// same wires in the same run. The rates are
// of the host's time; the kernel's figures include the controller and
// interrupt controller models, which lwIP's do not. The kernel's calls are
// the socket layer's own (sock_create_kern and the kernel_* calls), made
// from the benchmark's task.
#include <cstring>
#include <deque>
#include <vector>

#include <benchmark/benchmark.h>

#include <orvek/addrconf.h>
#include <orvek/arch/time.h>
#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/host/etsec_model.h>
#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/if.h>
#include <orvek/inet.h>
#include <orvek/in6.h>
#include <orvek/in_abi.h>
#include <orvek/inetdevice.h>
#include <orvek/jiffies.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/start.h>
#include <orvek/tcp.h>
#include <orvek/timer.h>
#include <orvek/uio.h>

#include "gianfar.h"
#include "support/board_mpic.h"
#include "support/lwip/lwip_peer.h"

// The second copy of lwIP, under its own names.
#define LWPEER(name) lwpeer_b_##name
#include "support/lwip/lwip_peer_api.h"
#undef LWPEER

namespace {

using namespace orvek;

const u8 LWIP_MAC[6] = {2, 0, 0, 0x77, 0, 2};
const u8 PAIR_MAC0[6] = {2, 0, 0, 0x78, 0, 1}, PAIR_MAC1[6] = {2, 0, 0, 0x78, 0, 2};
constexpr u64 WIRE_DELAY_NS = 100000;
constexpr unsigned BULK_BYTES = 1 << 20;

// One direction of a wire: frames wait their delay in order, some are lost.
struct wire_dir {
    host_event ev{};
    std::deque<std::pair<unsigned long long, std::vector<u8>>> q;
    void (*deliver)(void* ctx, const u8* f, size_t len) = nullptr;
    void* ctx = nullptr;
    unsigned loss_per_mille = 0;
    u32 rng = 1;

    void push(const void* f, size_t len)
    {
        rng = rng * 1103515245u + 12345u;
        if ((rng >> 8) % 1000 < loss_per_mille)
            return;
        const u8* p = static_cast<const u8*>(f);
        q.emplace_back(get_tb() + WIRE_DELAY_NS * HOST_TB_FREQ / 1000000000u, std::vector<u8>(p, p + len));
        if (!ev.queued) {
            ev.fn = fire;
            host_event_schedule(&ev, q.front().first);
        }
    }
    static void fire(host_event* e)
    {
        auto* d = reinterpret_cast<wire_dir*>(e);
        u64 now = get_tb();
        while (!d->q.empty() && d->q.front().first <= now) {
            std::vector<u8> f = std::move(d->q.front().second);
            d->q.pop_front();
            d->deliver(d->ctx, f.data(), f.size());
        }
        if (!d->q.empty())
            host_event_schedule(&d->ev, d->q.front().first);
    }
};
static_assert(offsetof(wire_dir, ev) == 0);

// The kernel's wire: the controller model, the first lwIP copy, and a
// second controller whose device lives in a namespace of its own (the
// kernel at both ends). The wire switches by destination: a frame of the
// first controller goes to the second when addressed to it, to both when
// broadcast, else to lwIP; what lwIP and the second controller send goes
// to the first.
const u8 SECOND_MAC[6] = {2, 0, 0, 0, 0, 8};
struct kernel_wire {
    unsigned lines[1][3] = {{35, 36, 37}};
    unsigned lines2[1][3] = {{53, 54, 55}};
    host_etsec m{}, m2{};
    net_device* dev = nullptr;
    net_device* dev2 = nullptr;
    struct net* ns2 = nullptr;
    lwpeer* peer = nullptr;
    wire_dir to_lwip, to_kernel, to_second, from_second;
};
kernel_wire kw;

// lwIP's own wire between its two copies.
struct lwip_wire {
    lwpeer* a = nullptr;
    lwpeer* b = nullptr;
    wire_dir to_b, to_a;
};
lwip_wire lp;

void loss(unsigned per_mille)
{
    kw.to_lwip.loss_per_mille = kw.to_kernel.loss_per_mille = per_mille;
    kw.to_second.loss_per_mille = kw.from_second.loss_per_mille = per_mille;
    lp.to_a.loss_per_mille = lp.to_b.loss_per_mille = per_mille;
}

const char* board_error = "not started";
void set_address(struct net* net, net_device* dev, u32 addr);
int set_address6(net_device* dev, const char* text);

const char* start_kernel_side()
{
    if (!test_support::board_mpic::start({35, 36, 37, 53, 54, 55}))
        return "no interrupt domain";
    kw.to_lwip.deliver = [](void*, const u8* f, size_t len) { lwpeer_input(kw.peer, f, len); };
    kw.to_kernel.deliver = [](void*, const u8* f, size_t len) { host_etsec_receive(&kw.m, f, len); };
    kw.to_second.deliver = [](void*, const u8* f, size_t len) { host_etsec_receive(&kw.m2, f, len); };
    kw.from_second.deliver = kw.to_kernel.deliver;
    auto first_tx = [](void*, const u8* f, size_t len) {
        bool broadcast = len >= 6 && (f[0] & 1);
        if (len >= 6 && (broadcast || !std::memcmp(f, SECOND_MAC, 6)))
            kw.to_second.push(f, len);
        if (len >= 6 && (broadcast || std::memcmp(f, SECOND_MAC, 6)))
            kw.to_lwip.push(f, len);
    };
    if (host_etsec_init(&kw.m, HOST_CCSR_BASE + 0x81000, 1, host_board_mpic(), kw.lines, false, first_tx, nullptr))
        return "the controller model could not be placed";
    device_node* np = of_find_node_by_path("/etsec-tests/ethernet@81000");
    if (!np)
        return "no controller node in the tree";
    platform_device* pdev = of_platform_device_create(np, nullptr, nullptr);
    auto* priv = pdev ? static_cast<gfar_ctrl*>(platform_get_drvdata(pdev)) : nullptr;
    if (!priv)
        return "the driver did not bind";
    kw.dev = priv->ndev;
    rtnl_lock();
    int err = dev_open(kw.dev, nullptr);
    rtnl_unlock();
    if (err)
        return "the device did not open";
    msleep(1100);  // the fixed link comes up and link watch starts the queues
    set_address(&init_net, kw.dev, 0x0a090001);
    kw.peer = lwpeer_new(LWIP_MAC, "10.9.0.2", "255.255.255.0", nullptr, 1500,
                         [](void*, const void* f, size_t len) { kw.to_kernel.push(f, len); }, nullptr);
    if (!kw.peer)
        return "lwIP's host did not start";
    if (set_address6(kw.dev, "fd00:9::1") || lwpeer_ip6_enable(kw.peer, 0) || lwpeer_ip6_add(kw.peer, "fd00:9::2") < 1)
        return "no IPv6 addresses";
    msleep(2500);  // lwIP's duplicate detection
    return nullptr;
}

// An IPv6 address of the device's /64, without duplicate detection: 0 or
// the error.
int set_address6(net_device* dev, const char* text)
{
    in6_addr a{};
    if (in6_pton(text, -1, a.s6_addr, -1, nullptr) != 1)
        return -EINVAL;
    ifa6_config cfg = {.pfx = &a,
                       .plen = 64,
                       .ifa_proto = 0,
                       .peer_pfx = nullptr,
                       .rt_priority = 0,
                       .ifa_flags = IFA_F_NODAD,
                       .preferred_lft = INFINITY_LIFE_TIME,
                       .valid_lft = INFINITY_LIFE_TIME,
                       .scope = 0};
    rtnl_lock();
    int err = inet6_addr_add(dev_net(dev), dev->ifindex, &cfg, nullptr);
    rtnl_unlock();
    return err;
}

void set_address(struct net* net, net_device* dev, u32 addr)
{
    ifreq r{};
    std::strncpy(r.ifr_name, dev->name, IFNAMSIZ - 1);
    auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = cpu_to_be32(addr);
    devinet_ioctl(net, SIOCSIFADDR, &r);
}

// The second controller, moved into a new namespace, opened and given
// 10.9.0.3: null, or what failed.
const char* second_error = "not started";
const char* start_second_kernel()
{
    if (host_etsec_init(&kw.m2, HOST_CCSR_BASE + 0x88000, 1, host_board_mpic(), kw.lines2, false,
                        [](void*, const u8* f, size_t len) { kw.from_second.push(f, len); }, nullptr))
        return "the second controller model could not be placed";
    device_node* np = of_find_node_by_path("/etsec-tests/ethernet@88000");
    platform_device* pdev = np ? of_platform_device_create(np, nullptr, nullptr) : nullptr;
    auto* priv = pdev ? static_cast<gfar_ctrl*>(platform_get_drvdata(pdev)) : nullptr;
    if (!priv)
        return "the driver did not bind to the second controller";
    kw.dev2 = priv->ndev;
    kw.ns2 = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    if (IS_ERR(kw.ns2))
        return "no second namespace";
    rtnl_lock();
    int err = dev_change_net_namespace(kw.dev2, kw.ns2, "eth%d");
    if (!err)
        err = dev_open(kw.dev2, nullptr);
    rtnl_unlock();
    if (err)
        return "the second device did not move or open";
    msleep(1100);
    set_address(kw.ns2, kw.dev2, 0x0a090003);
    return nullptr;
}

bool start_lwip_pair()
{
    lp.to_b.deliver = [](void*, const u8* f, size_t len) { lwpeer_b_input(lp.b, f, len); };
    lp.to_a.deliver = [](void*, const u8* f, size_t len) { lwpeer_input(lp.a, f, len); };
    lp.a = lwpeer_new(PAIR_MAC0, "10.8.0.1", "255.255.255.0", nullptr, 1500,
                      [](void*, const void* f, size_t len) { lp.to_b.push(f, len); }, nullptr);
    lp.b = lwpeer_b_new(PAIR_MAC1, "10.8.0.2", "255.255.255.0", nullptr, 1500,
                        [](void*, const void* f, size_t len) { lp.to_a.push(f, len); }, nullptr);
    if (!lp.a || !lp.b)
        return false;
    lwpeer_ip6_enable(lp.a, 0);
    lwpeer_b_ip6_enable(lp.b, 0);
    lwpeer_ip6_add(lp.a, "fd00:8::1");
    lwpeer_b_ip6_add(lp.b, "fd00:8::2");
    msleep(2500);  // duplicate detection on both
    return true;
}

// ---- The kernel's socket calls --------------------------------------------

sockaddr_in addr4(u32 a, u16 port)
{
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = cpu_to_be16(port);
    s.sin_addr.s_addr = cpu_to_be32(a);
    return s;
}

// An address of the bulk benchmarks' family (0 IPv4, 1 IPv6): host 1 or 2
// of the kernel's wire.
struct bench_addr {
    sockaddr_storage ss{};
    int len = 0;
    bench_addr(int v6, unsigned host, u16 port)
    {
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = cpu_to_be16(port);
            a.sin6_addr.s6_addr[0] = 0xfd;
            a.sin6_addr.s6_addr[3] = 9;
            a.sin6_addr.s6_addr[15] = u8(host);
            std::memcpy(&ss, &a, sizeof a);
            len = sizeof a;
        } else {
            sockaddr_in a = addr4(0x0a090000 | host, port);
            std::memcpy(&ss, &a, sizeof a);
            len = sizeof a;
        }
    }
    sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
};
const char* const KERNEL_TEXT[] = {"10.9.0.1", "fd00:9::1"};
const char* const PAIR_B_TEXT[] = {"10.8.0.2", "fd00:8::2"};

socket* ksock(const char* cc = nullptr, struct net* net = &init_net, int v6 = 0)
{
    socket* s = nullptr;
    if (sock_create_kern(net, v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, &s))
        return nullptr;
    if (cc) {
        lock_sock(s->sk);
        tcp_set_congestion_control(s->sk, cc, false, true);
        release_sock(s->sk);
    }
    return s;
}

int ksend(socket* s, const void* p, size_t len, int flags = 0)
{
    msghdr m{};
    m.msg_flags = unsigned(flags);
    kvec v{const_cast<void*>(p), len};
    return kernel_sendmsg(s, &m, &v, 1, len);
}

int krecv(socket* s, void* p, size_t len, int flags = 0)
{
    msghdr m{};
    kvec v{p, len};
    return kernel_recvmsg(s, &m, &v, 1, len, flags);
}

// Lets the board run until done() holds, a millisecond at a time: whether
// it did within limit_ms.
template <class F> bool run_until(F done, unsigned limit_ms = 10000)
{
    for (unsigned t = 0; t < limit_ms; t++) {
        if (done())
            return true;
        msleep(1);
    }
    return done();
}

int lwip_state(lwpeer_tcp* c, bool second = false)
{
    lwpeer_tcp_status st{};
    if (second)
        lwpeer_b_tcp_info(c, &st);
    else
        lwpeer_tcp_info(c, &st);
    return st.state;
}

// An lwIP end whose peer closed first: it waits for the FIN, closes in
// turn and lets go of the handle once the connection has ended.
void close_after_peer(lwpeer_tcp* c, bool second = false)
{
    run_until([&] { return lwip_state(c, second) == LWPEER_TCP_CLOSE_WAIT; });
    if (second)
        lwpeer_b_tcp_close(c);
    else
        lwpeer_tcp_close(c);
    run_until([&] { return lwip_state(c, second) == LWPEER_TCP_CLOSED; });
    if (second)
        lwpeer_b_tcp_free(c);
    else
        lwpeer_tcp_free(c);
}

// The bytes a bulk benchmark moved, and their rate in the board's virtual
// time (the host's rate is Google Benchmark's own).
void report_bulk(benchmark::State& state, u64 moved, u64 virt_ns)
{
    state.SetBytesProcessed(int64_t(moved));
    state.counters["virtual_MB/s"] = virt_ns ? double(moved) * 1000.0 / double(virt_ns) : 0;
}

// ---- Connections ---------------------------------------------------------

void BM_ConnectKernelToLwip(benchmark::State& state)
{
    if (board_error) {
        state.SkipWithError(board_error);
        return;
    }
    loss(0);
    lwpeer_tcp* l = lwpeer_tcp_listen(kw.peer, 6001, 8);
    sockaddr_in to = addr4(0x0a090002, 6001);
    unsigned long done = 0;
    for (auto _ : state) {
        socket* s = ksock();
        if (!s || kernel_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to, 0)) {
            state.SkipWithError("connect failed");
            break;
        }
        char b = 'k';
        ksend(s, &b, 1);
        lwpeer_tcp* c = nullptr;
        char got = 0;
        bool ok = run_until([&] {
            if (!c)
                c = lwpeer_tcp_accept(l);
            return c && lwpeer_tcp_read(c, &got, 1) == 1;
        });
        ok = ok && lwpeer_tcp_write(c, &got, 1) == 1 && krecv(s, &b, 1) == 1;
        sock_release(s);
        if (c)
            close_after_peer(c);
        if (!ok) {
            state.SkipWithError("the exchange failed");
            break;
        }
        done++;
    }
    lwpeer_tcp_close(l);
    lwpeer_tcp_free(l);
    state.counters["conn/s"] = benchmark::Counter(double(done), benchmark::Counter::kIsRate);
}

void BM_ConnectLwipToKernel(benchmark::State& state)
{
    if (board_error) {
        state.SkipWithError(board_error);
        return;
    }
    loss(0);
    socket* l = ksock();
    sockaddr_in at = addr4(0x0a090001, 6002);
    sock_set_reuseaddr(l->sk);
    if (kernel_bind(l, reinterpret_cast<sockaddr*>(&at), sizeof at) || kernel_listen(l, 16)) {
        state.SkipWithError("no listener");
        sock_release(l);
        return;
    }
    unsigned long done = 0;
    for (auto _ : state) {
        lwpeer_tcp* c = lwpeer_tcp_connect(kw.peer, 0, "10.9.0.1", 6002);
        socket* s = nullptr;
        if (!c || kernel_accept(l, &s, 0)) {
            state.SkipWithError("accept failed");
            break;
        }
        char b = 'l', got = 0;
        bool ok = lwpeer_tcp_write(c, &b, 1) == 1 && krecv(s, &got, 1) == 1 && ksend(s, &got, 1) == 1;
        ok = ok && run_until([&] { return lwpeer_tcp_read(c, &got, 1) == 1; });
        lwpeer_tcp_close(c);
        ok = ok && krecv(s, &got, 1) == 0;
        sock_release(s);
        run_until([&] { return lwip_state(c) == LWPEER_TCP_CLOSED || lwip_state(c) == LWPEER_TCP_TIME_WAIT; });
        lwpeer_tcp_free(c);
        if (!ok) {
            state.SkipWithError("the exchange failed");
            break;
        }
        done++;
    }
    sock_release(l);
    state.counters["conn/s"] = benchmark::Counter(double(done), benchmark::Counter::kIsRate);
}

void BM_ConnectLwipToLwip(benchmark::State& state)
{
    if (!lp.a || !lp.b) {
        state.SkipWithError("lwIP's pair did not start");
        return;
    }
    loss(0);
    lwpeer_tcp* l = lwpeer_b_tcp_listen(lp.b, 6003, 8);
    unsigned long done = 0;
    for (auto _ : state) {
        lwpeer_tcp* c = lwpeer_tcp_connect(lp.a, 0, "10.8.0.2", 6003);
        lwpeer_tcp* s = nullptr;
        char b = 'p', got = 0;
        bool ok = c && run_until([&] {
            if (!s)
                s = lwpeer_b_tcp_accept(l);
            return s != nullptr;
        });
        ok = ok && lwpeer_tcp_write(c, &b, 1) == 1 &&
             run_until([&] { return lwpeer_b_tcp_read(s, &got, 1) == 1; }) && lwpeer_b_tcp_write(s, &got, 1) == 1 &&
             run_until([&] { return lwpeer_tcp_read(c, &got, 1) == 1; });
        lwpeer_tcp_close(c);
        if (s)
            close_after_peer(s, true);
        lwpeer_tcp_free(c);
        if (!ok) {
            state.SkipWithError("the exchange failed");
            break;
        }
        done++;
    }
    lwpeer_b_tcp_close(l);
    lwpeer_b_tcp_free(l);
    state.counters["conn/s"] = benchmark::Counter(double(done), benchmark::Counter::kIsRate);
}

// ---- Bulk ----------------------------------------------------------------

const char* const CC[] = {"cubic", "reno"};
std::vector<u8> bulk_data(65536, 0x5a);
u8 sink[65536];

void BM_BulkKernelToLwip(benchmark::State& state)
{
    if (board_error) {
        state.SkipWithError(board_error);
        return;
    }
    loss(unsigned(state.range(0)));
    const char* cc = CC[state.range(1)];
    const int v6 = int(state.range(2));
    lwpeer_tcp* l = lwpeer_tcp_listen(kw.peer, 6004, 8);
    u64 moved = 0, virt_ns = 0;
    for (auto _ : state) {
        socket* s = ksock(cc, &init_net, v6);
        bench_addr to(v6, 2, 6004);
        if (!s || kernel_connect(s, to.sa(), to.len, 0)) {
            state.SkipWithError("connect failed");
            break;
        }
        u64 t0 = get_tb();
        lwpeer_tcp* c = nullptr;
        size_t sent = 0, got = 0;
        bool ok = run_until(
            [&] {
                if (!c)
                    c = lwpeer_tcp_accept(l);
                while (sent < BULK_BYTES) {
                    int n = ksend(s, bulk_data.data(), std::min<size_t>(bulk_data.size(), BULK_BYTES - sent),
                                  MSG_DONTWAIT);
                    if (n <= 0)
                        break;
                    sent += size_t(n);
                }
                long n;
                while (c && (n = lwpeer_tcp_read(c, sink, sizeof sink)) > 0)
                    got += size_t(n);
                return got == BULK_BYTES;
            },
            120000);
        virt_ns += (get_tb() - t0) * 8;  // 125 MHz timebase
        moved += got;
        sock_release(s);
        if (c)
            close_after_peer(c);
        if (!ok) {
            state.SkipWithError("the transfer did not end");
            break;
        }
    }
    lwpeer_tcp_close(l);
    lwpeer_tcp_free(l);
    report_bulk(state, moved, virt_ns);
}

void BM_BulkLwipToKernel(benchmark::State& state)
{
    if (board_error) {
        state.SkipWithError(board_error);
        return;
    }
    loss(unsigned(state.range(0)));
    const char* cc = CC[state.range(1)];
    const int v6 = int(state.range(2));
    socket* l = ksock(cc, &init_net, v6);
    bench_addr at(v6, 1, 6005);
    sock_set_reuseaddr(l->sk);
    if (kernel_bind(l, at.sa(), at.len) || kernel_listen(l, 16)) {
        state.SkipWithError("no listener");
        sock_release(l);
        return;
    }
    u64 moved = 0, virt_ns = 0;
    for (auto _ : state) {
        lwpeer_tcp* c = lwpeer_tcp_connect(kw.peer, 0, KERNEL_TEXT[v6], 6005);
        socket* s = nullptr;
        if (!c || kernel_accept(l, &s, 0)) {
            state.SkipWithError("accept failed");
            break;
        }
        u64 t0 = get_tb();
        size_t sent = 0, got = 0;
        bool ok = run_until(
            [&] {
                while (sent < BULK_BYTES) {
                    long n = lwpeer_tcp_write(c, bulk_data.data(), std::min<size_t>(bulk_data.size(), BULK_BYTES - sent));
                    if (n <= 0)
                        break;
                    sent += size_t(n);
                }
                int n;
                while ((n = krecv(s, sink, sizeof sink, MSG_DONTWAIT)) > 0)
                    got += size_t(n);
                return got == BULK_BYTES;
            },
            120000);
        virt_ns += (get_tb() - t0) * 8;
        moved += got;
        lwpeer_tcp_close(c);
        sock_release(s);
        run_until([&] { return lwip_state(c) == LWPEER_TCP_CLOSED || lwip_state(c) == LWPEER_TCP_TIME_WAIT; });
        lwpeer_tcp_free(c);
        if (!ok) {
            state.SkipWithError("the transfer did not end");
            break;
        }
    }
    sock_release(l);
    report_bulk(state, moved, virt_ns);
}

void BM_BulkLwipToLwip(benchmark::State& state)
{
    if (!lp.a || !lp.b) {
        state.SkipWithError("lwIP's pair did not start");
        return;
    }
    loss(unsigned(state.range(0)));
    const int v6 = int(state.range(1));
    lwpeer_tcp* l = lwpeer_b_tcp_listen(lp.b, 6006, 8);
    u64 moved = 0, virt_ns = 0;
    for (auto _ : state) {
        lwpeer_tcp* c = lwpeer_tcp_connect(lp.a, 0, PAIR_B_TEXT[v6], 6006);
        lwpeer_tcp* s = nullptr;
        u64 t0 = get_tb();
        size_t sent = 0, got = 0;
        bool ok = c && run_until(
                           [&] {
                               if (!s)
                                   s = lwpeer_b_tcp_accept(l);
                               while (sent < BULK_BYTES) {
                                   long n = lwpeer_tcp_write(
                                       c, bulk_data.data(), std::min<size_t>(bulk_data.size(), BULK_BYTES - sent));
                                   if (n <= 0)
                                       break;
                                   sent += size_t(n);
                               }
                               long n;
                               while (s && (n = lwpeer_b_tcp_read(s, sink, sizeof sink)) > 0)
                                   got += size_t(n);
                               return got == BULK_BYTES;
                           },
                           120000);
        virt_ns += (get_tb() - t0) * 8;
        moved += got;
        lwpeer_tcp_close(c);
        if (s)
            close_after_peer(s, true);
        lwpeer_tcp_free(c);
        if (!ok) {
            state.SkipWithError("the transfer did not end");
            break;
        }
    }
    lwpeer_b_tcp_close(l);
    lwpeer_b_tcp_free(l);
    report_bulk(state, moved, virt_ns);
}

// A listener of the second namespace's kernel on 10.9.0.3:port, or null.
socket* second_listener(u16 port, const char* cc = nullptr)
{
    socket* l = ksock(cc, kw.ns2);
    sockaddr_in at = addr4(0x0a090003, port);
    if (!l)
        return nullptr;
    sock_set_reuseaddr(l->sk);
    if (kernel_bind(l, reinterpret_cast<sockaddr*>(&at), sizeof at) || kernel_listen(l, 16)) {
        sock_release(l);
        return nullptr;
    }
    return l;
}

void BM_ConnectKernelToKernel(benchmark::State& state)
{
    if (board_error || second_error) {
        state.SkipWithError(board_error ? board_error : second_error);
        return;
    }
    loss(0);
    socket* l = second_listener(6007);
    sockaddr_in to = addr4(0x0a090003, 6007);
    unsigned long done = 0;
    for (auto _ : state) {
        socket* c = ksock();
        socket* s = nullptr;
        if (!l || !c || kernel_connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to, 0) || kernel_accept(l, &s, 0)) {
            if (c)
                sock_release(c);
            state.SkipWithError("connect or accept failed");
            break;
        }
        char b = 'n', got = 0;
        bool ok = ksend(c, &b, 1) == 1 && krecv(s, &got, 1) == 1 && ksend(s, &got, 1) == 1 && krecv(c, &got, 1) == 1;
        sock_release(c);
        ok = ok && krecv(s, &got, 1) == 0;
        sock_release(s);
        if (!ok) {
            state.SkipWithError("the exchange failed");
            break;
        }
        done++;
    }
    if (l)
        sock_release(l);
    state.counters["conn/s"] = benchmark::Counter(double(done), benchmark::Counter::kIsRate);
}

void BM_BulkKernelToKernel(benchmark::State& state)
{
    if (board_error || second_error) {
        state.SkipWithError(board_error ? board_error : second_error);
        return;
    }
    loss(unsigned(state.range(0)));
    const char* cc = CC[state.range(1)];
    socket* l = second_listener(6008, cc);
    sockaddr_in to = addr4(0x0a090003, 6008);
    u64 moved = 0, virt_ns = 0;
    for (auto _ : state) {
        socket* c = ksock(cc);
        socket* s = nullptr;
        if (!l || !c || kernel_connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to, 0) || kernel_accept(l, &s, 0)) {
            if (c)
                sock_release(c);
            state.SkipWithError("connect or accept failed");
            break;
        }
        u64 t0 = get_tb();
        size_t sent = 0, got = 0;
        bool ok = run_until(
            [&] {
                while (sent < BULK_BYTES) {
                    int n = ksend(c, bulk_data.data(), std::min<size_t>(bulk_data.size(), BULK_BYTES - sent),
                                  MSG_DONTWAIT);
                    if (n <= 0)
                        break;
                    sent += size_t(n);
                }
                int n;
                while ((n = krecv(s, sink, sizeof sink, MSG_DONTWAIT)) > 0)
                    got += size_t(n);
                return got == BULK_BYTES;
            },
            120000);
        virt_ns += (get_tb() - t0) * 8;
        moved += got;
        sock_release(c);
        sock_release(s);
        if (!ok) {
            state.SkipWithError("the transfer did not end");
            break;
        }
    }
    if (l)
        sock_release(l);
    report_bulk(state, moved, virt_ns);
}

BENCHMARK(BM_ConnectKernelToLwip)->Iterations(200);
BENCHMARK(BM_ConnectLwipToKernel)->Iterations(200);
BENCHMARK(BM_ConnectKernelToKernel)->Iterations(200);
BENCHMARK(BM_ConnectLwipToLwip)->Iterations(200);
// Loss in thousandths (0 or 10), congestion control (0 cubic, 1 reno) and,
// between the kernel and lwIP and between lwIP's copies, the family (0
// IPv4, 1 IPv6).
BENCHMARK(BM_BulkKernelToLwip)->ArgsProduct({{0, 10}, {0, 1}, {0, 1}})->Iterations(4);
BENCHMARK(BM_BulkLwipToKernel)->ArgsProduct({{0, 10}, {0, 1}, {0, 1}})->Iterations(4);
BENCHMARK(BM_BulkKernelToKernel)->Args({0, 0})->Args({0, 1})->Args({10, 0})->Args({10, 1})->Iterations(4);
BENCHMARK(BM_BulkLwipToLwip)->ArgsProduct({{0, 10}, {0, 1}})->Iterations(4);

// lwIP's clocks, moved on every 10 ms of virtual time beside the board's
// tick, which runs from the boot.
host_event lwip_clock;

void lwip_clock_tick(host_event* ev)
{
    lwpeer_advance(1000 / HZ);
    lwpeer_b_advance(1000 / HZ);
    host_event_schedule(ev, ev->when + HOST_TB_FREQ / HZ);
}

void run(void*)
{
    lwip_clock.fn = lwip_clock_tick;
    host_event_schedule(&lwip_clock, get_tb() + HOST_TB_FREQ / HZ);
    // The live tree, which the simulated board's start-up leaves out.
    if (early_init_dt_verify(const_cast<void*>(host_dtb()), 0))
        unflatten_device_tree();
    board_error = start_kernel_side();
    if (!board_error)
        second_error = start_second_kernel();
    start_lwip_pair();
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    host_boot(ORVEK_HOST_DTB, BOOT_STAGE_INITCALLS);
    host_run_in_kernel(run, nullptr);
    benchmark::Shutdown();
    return 0;
}
