// The checks of the socket records behind socket pointers: bpf_sock
// through an sk_msg program's socket, its common part through a
// traffic-control program's packet socket (after the null check), both by
// the walk; the TCP and XDP socket records by their hooks, as no program
// here can hold such a pointer without the helpers that give one.
#include <gtest/gtest.h>

#include <string>

#include <orvek/errno.h>
#include <orvek/filter.h>

#include "walk_env.h"

namespace {

using namespace walk_test;

struct sock_case {
    int off;
    int size;
    bool full_ok;    // through a socket pointer
    bool common_ok;  // through a common-socket pointer
    int field_size = 0;
};

const sock_case sock_cases[] = {
    {0, 4, true, true},  // bound_dev_if: exactly 4
    {0, 2, false, false},
    {4, 4, true, true, 4},  // family
    {7, 1, true, true, 4},
    {8, 4, true, false, 4},  // type, protocol, mark and priority: not common
    {10, 2, true, false, 4},
    {12, 1, true, false, 4},
    {16, 4, true, false},
    {16, 2, false, false},
    {20, 4, true, false},
    {24, 1, true, true, 4},  // src_ip4
    {40, 4, true, true, 4},  // src_ip6[3]
    {46, 2, true, true, 4},  // src_port
    {48, 4, true, true, 4},  // dst_port read as a word
    {48, 2, true, true, 2},
    {49, 1, true, true, 2},
    {48, 8, false, false},
    {50, 2, false, false},
    {51, 1, false, false},
    {52, 4, true, true, 4},  // dst_ip4
    {68, 2, true, true, 4},  // dst_ip6[3]
    {72, 1, true, true, 4},  // state
    {76, 4, true, true, 4},  // rx_queue_mapping
    {80, 4, false, false},
    {2, 4, false, false},
    {-4, 4, false, false},
};

TEST(SocketPointers, FullSocketsThroughTheWalk)
{
    for (const sock_case& c : sock_cases) {
        SCOPED_TRACE("read " + std::to_string(c.size) + " at " + std::to_string(c.off));
        walk_env w(BPF_PROG_TYPE_SK_MSG, {ldx(2, 1, 72, 8), ldx(0, 2, short(c.off), c.size), mov64(0, 0), exit_insn()});
        EXPECT_EQ(w.run(), c.full_ok ? 0 : -EACCES);
        if (c.full_ok) {
            EXPECT_EQ(w.field_size(1), c.field_size);
        }
    }
}

TEST(SocketPointers, CommonSocketsThroughTheWalk)
{
    for (const sock_case& c : sock_cases) {
        SCOPED_TRACE("read " + std::to_string(c.size) + " at " + std::to_string(c.off));
        walk_env w(BPF_PROG_TYPE_SCHED_CLS, {ldx(2, 1, 168, 8), jeq(2, 0, 1), ldx(0, 2, short(c.off), c.size),
                                             mov64(0, 0), exit_insn()});
        EXPECT_EQ(w.run(), c.common_ok ? 0 : -EACCES);
        if (c.common_ok) {
            EXPECT_EQ(w.field_size(2), c.field_size);
        }
    }
}

TEST(SocketPointers, TheMaybeNullSocketOfAPacketIsRefusedBeforeItsCheck)
{
    walk_env w(BPF_PROG_TYPE_SCHED_CLS, {ldx(2, 1, 168, 8), ldx(0, 2, 4, 4), mov64(0, 0), exit_insn()});
    EXPECT_EQ(w.run(), -EACCES);
}

TEST(SocketPointers, TcpSocketsAreWordsWithTwoWholeCounters)
{
    struct {
        int off;
        int size;
        bool ok;
    } const cases[] = {
        {0, 4, true},   {0, 2, false},  {76, 4, true},   {80, 8, true},  {80, 4, false}, {84, 4, true},
        {88, 8, true},  {88, 4, false}, {92, 4, true},  {96, 4, true},   {96, 8, false}, {108, 4, true}, {112, 4, false},
        {2, 4, false},  {-4, 4, false}, {104, 8, false},
    };
    for (const auto& c : cases) {
        bpf_insn_access_aux info{};
        EXPECT_EQ(bpf_tcp_sock_is_valid_access(c.off, c.size, BPF_READ, &info), c.ok) << c.off << "/" << c.size;
        EXPECT_EQ(info.ctx_field_size, 0);
    }
}

TEST(SocketPointers, XdpSocketsHoldOneWord)
{
    bpf_insn_access_aux info{};
    EXPECT_TRUE(bpf_xdp_sock_is_valid_access(0, 4, BPF_READ, &info));
    EXPECT_FALSE(bpf_xdp_sock_is_valid_access(0, 2, BPF_READ, &info));
    EXPECT_FALSE(bpf_xdp_sock_is_valid_access(2, 2, BPF_READ, &info));
    EXPECT_FALSE(bpf_xdp_sock_is_valid_access(4, 4, BPF_READ, &info));
    EXPECT_FALSE(bpf_xdp_sock_is_valid_access(-4, 4, BPF_READ, &info));
}

}  // namespace
