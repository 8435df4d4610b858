// Two lwIP hosts on the two ends of one impaired wire, and the loops that
// move time and data between them: the board's virtual time advances in
// steps (no kernel runs in these tests), each step the transfer writes
// what the sender's buffer takes and reads what arrived.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <orvek/host/platform.h>

#include "support/lwip/lwip_copy.h"
#include "support/wire/impaired_wire.h"
#include "support/wire/wire_check.h"
#include "support/wire/wire_ends.h"

namespace wiretest {

using namespace testsupport;
using bytes = std::vector<uint8_t>;

inline const unsigned char MAC_0[6] = {2, 0, 0, 0x77, 0, 1};
inline const unsigned char MAC_1[6] = {2, 0, 0, 0x77, 0, 2};
constexpr const char* IP4_0 = "10.9.0.1";
constexpr const char* IP4_1 = "10.9.0.2";
constexpr const char* IP6_0 = "fd00:9::1";
constexpr const char* IP6_1 = "fd00:9::2";

// The name of the running test, for its wire.
inline std::string test_name()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string n = info ? std::string(info->test_suite_name()) + "." + info->name() : "wire";
    return n;
}

inline void advance_ms(unsigned ms) { orvek::host_time_advance_ns(uint64_t(ms) * 1000000); }

// Advances time in steps of step_ms until done() holds or limit_ms have
// passed: whether done() held.
inline bool run_until(const std::function<bool()>& done, unsigned limit_ms, unsigned step_ms = 1)
{
    for (unsigned t = 0; t < limit_ms; t += step_ms) {
        if (done())
            return true;
        advance_ms(step_ms);
    }
    return done();
}

struct lwip_pair {
    impaired_wire wire;
    lwip_end end0, end1;

    explicit lwip_pair(const lwip_copy& c0 = lwip_copy_a(), const lwip_copy& c1 = lwip_copy_b(),
                  const std::string& name = test_name(), uint64_t seed = 0)
        : wire(name, seed ? seed : wire_seed(name)),
          end0(wire, 0, c0, MAC_0, IP4_0, "255.255.255.0"),
          end1(wire, 1, c1, MAC_1, IP4_1, "255.255.255.0")
    {
        EXPECT_NE(end0.peer, nullptr);
        EXPECT_NE(end1.peer, nullptr);
        // A short wire, 200 us each way: round trips take time.
        wire.impair(0).delay_ns = wire.impair(1).delay_ns = 200000;
    }
    lwip_end& end(int i) { return i ? end1 : end0; }

    // IPv6 on both hosts, with their static addresses, until duplicate
    // detection has passed: whether it did.
    bool ip6_up()
    {
        for (int i = 0; i < 2; i++) {
            if (end(i).copy.ip6_enable(end(i).peer, 0) != 0 || end(i).copy.ip6_add(end(i).peer, i ? IP6_1 : IP6_0) < 1)
                return false;
        }
        return run_until([this] { return all_preferred(0) && all_preferred(1); }, 5000, 10);
    }
    bool all_preferred(int i)
    {
        lwpeer_ip6_addr a[8];
        int n = end(i).copy.ip6_addrs(end(i).peer, a, 8);
        for (int k = 0; k < n; k++)
            if (a[k].state != LWPEER_IP6_PREFERRED)
                return false;
        return n > 0;
    }
};

// The bytes of a transfer: a pattern no two offsets of a short run share.
inline bytes pattern(size_t n, uint32_t salt)
{
    bytes b(n);
    uint32_t x = salt * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b[i] = uint8_t(x);
    }
    return b;
}

inline lwpeer_tcp_status tcp_status(const lwip_copy& c, lwpeer_tcp* t)
{
    lwpeer_tcp_status s{};
    c.tcp_info(t, &s);
    return s;
}

// One connection from end 0 to a listener on end 1, and a transfer of data
// from the client to the server, the server reading only while `reading`.
struct transfer {
    lwip_pair& p;
    lwpeer_tcp* listener = nullptr;
    lwpeer_tcp* client = nullptr;
    lwpeer_tcp* server = nullptr;
    bytes data, got;
    size_t written = 0;
    bool reading = true;

    transfer(lwip_pair& p, const char* dst, size_t n, unsigned port = 5001) : p(p), data(pattern(n, port))
    {
        listener = p.end1.copy.tcp_listen(p.end1.peer, port, 4);
        EXPECT_NE(listener, nullptr);
        client = p.end0.copy.tcp_connect(p.end0.peer, 40000 + port % 1000, dst, port);
        EXPECT_NE(client, nullptr);
    }
    // One step's work: accept, write what fits, read what arrived.
    void work()
    {
        if (!server && listener)
            server = p.end1.copy.tcp_accept(listener);
        if (client && written < data.size()) {
            long n = p.end0.copy.tcp_write(client, data.data() + written, data.size() - written);
            if (n > 0)
                written += size_t(n);
        }
        if (server && reading) {
            uint8_t buf[16384];
            long n;
            while ((n = p.end1.copy.tcp_read(server, buf, sizeof buf)) > 0)
                got.insert(got.end(), buf, buf + n);
        }
    }
    lwpeer_tcp_status client_status() { return tcp_status(p.end0.copy, client); }
    lwpeer_tcp_status server_status() { return tcp_status(p.end1.copy, server); }
    bool delivered() { return got.size() == data.size() && client_status().acked == data.size(); }
    // Moves the data until it has all arrived and been acknowledged.
    bool run(unsigned limit_ms)
    {
        return run_until(
            [this] {
                work();
                return delivered();
            },
            limit_ms);
    }
    // Closes both ends in order and waits until both have let go.
    bool close(unsigned limit_ms = 5000)
    {
        if (p.end0.copy.tcp_close(client) != 0)
            return false;
        bool server_closed = false;
        return run_until(
            [&] {
                work();
                if (server && !server_closed && server_status().eof) {
                    server_closed = true;
                    p.end1.copy.tcp_close(server);
                }
                int c = client_status().state, s = server ? server_status().state : -1;
                return (c == LWPEER_TCP_TIME_WAIT || c == LWPEER_TCP_CLOSED) && s == LWPEER_TCP_CLOSED;
            },
            limit_ms);
    }
};

}  // namespace wiretest
