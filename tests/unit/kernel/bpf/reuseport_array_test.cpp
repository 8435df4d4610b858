// The reuseport socket array with UDP sockets of one SO_REUSEPORT group
// made through the socket calls: what may be stored, the back-link that a
// socket can hold only once, cookies, replacement, and the slot emptied
// when the socket closes or the array goes.
#include <orvek/bpf_map_types.h>
#include <orvek/fs.h>
#include <orvek/in_abi.h>
#include <orvek/net.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>

#include "real_maps.h"

namespace bpf_reuseport_array_tests {
namespace {

using namespace bpf_test;
using orvek::u32;
using orvek::u64;

// Fills socket arrays with real sockets made by system calls and checks each answer of the map
// commands. The fixture keeps a list of open sockets beside the inherited list of maps; member()
// makes a bound socket of a port's group, store() puts its descriptor into a slot, and cookie_of()
// gives the value a later lookup should return. Socket arguments and map arguments use separate
// user areas, so the two kinds of call can be mixed freely.
constexpr unsigned REUSEPORT = orvek::BPF_MAP_TYPE_REUSEPORT_SOCKARRAY;
constexpr unsigned long NR_SOCKET = 326, NR_BIND = 327, NR_LISTEN = 329, NR_SETSOCKOPT = 339, NR_CLOSE = 6;
// Both lie in the batch value area, which the single-element commands leave alone; those use RKEY,
// RNEXT and RVAL. The 16-byte address ends well before the option at 0x100.
constexpr unsigned long UADDR_IN = RVALS, UOPT = RVALS + 0x100;

struct Reuseport : RealMaps {
    std::vector<long> socks;
    void TearDown() override
    {
        // Sockets go first and maps second, so the deferred work that the base TearDown runs at
        // its end comes after both.
        for (long s : socks)
            orvek::host_syscall(NR_CLOSE, unsigned(s));
        RealMaps::TearDown();
    }
    // A failed call is returned as it is and not recorded, so callers check the result themselves.
    long sock(int type, int protocol = 0)
    {
        long s = orvek::host_syscall(NR_SOCKET, orvek::AF_INET, unsigned(type), unsigned(protocol));
        if (s >= 0)
            socks.push_back(s);
        return s;
    }
    // A socket with SO_REUSEPORT bound to the port of the group.
    long member(int type, unsigned short port)
    {
        long s = sock(type);
        EXPECT_GE(s, 0);
        int one = 1;
        put_bytes(UOPT, &one, 4);
        // The option has to be set before bind(); otherwise the second socket of a group could not
        // take a port that is already bound.
        EXPECT_EQ(orvek::host_syscall(NR_SETSOCKOPT, unsigned(s), orvek::SOL_SOCKET, orvek::SO_REUSEPORT, UOPT, 4), 0);
        unsigned char sin[16] = {};
        // The family is in host order and the port in network order: 40001 is 0x9c41, stored as
        // 0x9c then 0x41. The zeroed rest leaves the address as any.
        orvek::u16 fam = orvek::AF_INET;  // in this machine's order
        std::memcpy(sin, &fam, 2);
        sin[2] = static_cast<unsigned char>(port >> 8);
        sin[3] = static_cast<unsigned char>(port);
        put_bytes(UADDR_IN, sin, 16);
        EXPECT_EQ(orvek::host_syscall(NR_BIND, unsigned(s), UADDR_IN, 16), 0);
        return s;
    }
    void close_sock(long s)
    {
        orvek::host_syscall(NR_CLOSE, unsigned(s));
        // A closed number may be handed out again, so it must leave the list or TearDown could
        // close some other file.
        std::erase(socks, s);
    }
    // value_size has to match the map's, because it decides whether the descriptor is written as 8
    // or 4 bytes into RVAL.
    long store(long map_fd, u32 slot, long s, u32 value_size = 8, u64 flags = 0)
    {
        u64 v = u64(s);
        return map_update(map_fd, u32_bytes(slot), value_size == 8 ? u64_bytes(v) : u32_bytes(u32(s)), flags);
    }
    u64 cookie_of(long s)
    {
        int err;
        orvek::socket* so = orvek::sockfd_lookup(int(s), &err);
        EXPECT_NE(so, nullptr);
        // The cookie stays with the socket once generated, so asking for it here gives the same
        // number as the map's lookup.
        u64 c = orvek::__sock_gen_cookie(so->sk);
        // This drops the reference taken by sockfd_lookup(). If it were kept, a later close would
        // not be the last one and the socket would stay alive.
        orvek::fput(so->file);
        return c;
    }
};

TEST_F(Reuseport, ValueSizes)
{
    for (auto [size, err] : {std::pair<unsigned, long>{2, -EINVAL}, {4, 0}, {8, 0}, {16, -EINVAL}}) {
        long fd = create(map_attr(REUSEPORT, 4, size, 4));
        if (err)
            EXPECT_EQ(fd, err) << size;
        else
            EXPECT_GE(fd, 0) << size;
    }
    EXPECT_EQ(create(map_attr(REUSEPORT, 8, 8, 4)), -EINVAL) << "key size";
}

TEST_F(Reuseport, StoredSocketsAreBackLinkedOnce)
{
    long a = create(map_attr(REUSEPORT, 4, 8, 4));
    long b = create(map_attr(REUSEPORT, 4, 8, 4));
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    long s1 = member(orvek::SOCK_DGRAM, 40001);
    long s2 = member(orvek::SOCK_DGRAM, 40001);
    ASSERT_EQ(store(a, 0, s1), 0);
    bytes v(8);
    ASSERT_EQ(map_lookup(a, u32_bytes(0), v), 0);
    EXPECT_EQ(v, u64_bytes(cookie_of(s1)));
    EXPECT_EQ(map_lookup(a, u32_bytes(1), v), -ENOENT);
    EXPECT_EQ(store(a, 1, s1), -EBUSY) << "a second slot";
    EXPECT_EQ(store(b, 0, s1), -EBUSY) << "a second array";
    // Replacing the socket frees its back-link.
    EXPECT_EQ(store(a, 0, s2, 8, orvek::BPF_NOEXIST), -EEXIST);
    ASSERT_EQ(store(a, 0, s2, 8, orvek::BPF_EXIST), 0);
    // This would still be -EBUSY, as it was above, if the replacement in a had not released s1.
    ASSERT_EQ(store(b, 0, s1), 0);
    ASSERT_EQ(map_lookup(a, u32_bytes(0), v), 0);
    EXPECT_EQ(v, u64_bytes(cookie_of(s2)));
    // A program's lookup sees the socket.
    orvek::bpf_map* map = real_map(a);
    u32 k = 0;
    // The returned socket is protected by RCU. After the unlock the pointer is compared with null
    // and not followed.
    orvek::rcu_read_lock();
    void* sk = map->ops->map_lookup_elem(map, &k);
    orvek::rcu_read_unlock();
    EXPECT_NE(sk, nullptr);
    // Deleting frees it too.
    ASSERT_EQ(map_delete(a, u32_bytes(0)), 0);
    EXPECT_EQ(map_delete(a, u32_bytes(0)), -ENOENT);
    EXPECT_EQ(store(a, 3, s2), 0);
}

TEST_F(Reuseport, ClosingAStoredSocketEmptiesItsSlot)
{
    long a = create(map_attr(REUSEPORT, 4, 8, 2));
    ASSERT_GE(a, 0);
    long s1 = member(orvek::SOCK_DGRAM, 40002);
    long s2 = member(orvek::SOCK_DGRAM, 40002);
    ASSERT_EQ(store(a, 0, s1), 0);
    ASSERT_EQ(store(a, 1, s2), 0);
    // No map command touches slot 0 between this close and the lookup, so the close itself must
    // have emptied it.
    close_sock(s1);
    bytes v(8);
    EXPECT_EQ(map_lookup(a, u32_bytes(0), v), -ENOENT);
    EXPECT_EQ(map_delete(a, u32_bytes(0)), -ENOENT);
    EXPECT_EQ(map_lookup(a, u32_bytes(1), v), 0) << "the other member stays";
    // The array going frees the back-links of what it holds.
    close_fd(a);
    // Freeing a map is deferred. The second run of the queue, after the grace period, picks up
    // work that became ready in between.
    wq_boot::run_queued_work();
    orvek::synchronize_rcu();
    wq_boot::run_queued_work();
    long b = create(map_attr(REUSEPORT, 4, 8, 2));
    ASSERT_GE(b, 0);
    // A link left over from the first array would make this -EBUSY.
    EXPECT_EQ(store(b, 0, s2), 0);
}

TEST_F(Reuseport, WhatMayBeStored)
{
    long a = create(map_attr(REUSEPORT, 4, 8, 2));
    long small = create(map_attr(REUSEPORT, 4, 4, 2));
    ASSERT_GE(a, 0);
    ASSERT_GE(small, 0);
    long unbound = sock(orvek::SOCK_DGRAM);
    long raw = sock(orvek::SOCK_RAW, orvek::IPPROTO_ICMP);
    long tcp = member(orvek::SOCK_STREAM, 40003);  // bound, not listening
    long udp = member(orvek::SOCK_DGRAM, 40004);
    ASSERT_GE(unbound, 0);
    ASSERT_GE(raw, 0);
    EXPECT_EQ(store(a, 0, unbound), -EINVAL);
    EXPECT_EQ(store(a, 0, raw), -orvek::ENOTSUPP);
    EXPECT_EQ(store(a, 0, tcp), -EINVAL);
    EXPECT_EQ(store(a, 0, udp, 8, orvek::BPF_EXIST), -ENOENT);
    EXPECT_EQ(store(a, 0, udp, 8, 3), -EINVAL);
    // The array has two entries, so index 2 is the first one out of range.
    EXPECT_EQ(store(a, 2, udp), -E2BIG);
    // 0x80000000 is one more than the largest int, so it cannot be a descriptor and gives -EINVAL.
    // The 1000 below is a possible number that is not open, hence -EBADF.
    EXPECT_EQ(map_update(a, u32_bytes(0), u64_bytes(0x80000000ull)), -EINVAL);
    EXPECT_EQ(store(a, 0, 1000), -EBADF);
    // A listening TCP socket is in its group and hashed.
    EXPECT_EQ(orvek::host_syscall(NR_LISTEN, unsigned(tcp), 4), 0);
    // The same socket was refused before listen(), so listening is what makes the difference.
    EXPECT_EQ(store(a, 1, tcp), 0);
    // The 4-byte array takes descriptors but has no cookies to show.
    ASSERT_EQ(store(small, 0, udp, 4), 0);
    bytes v(4);
    // A cookie is 8 bytes and does not fit the 4-byte value. The store before it worked because
    // each earlier attempt to place udp had failed and left it unlinked.
    EXPECT_EQ(map_lookup(small, u32_bytes(0), v), -ENOSPC);
    bytes next(4);
    // Index 1 is the last of two, so there is no next key; a null key starts again from index 0.
    bytes last = u32_bytes(1);
    EXPECT_EQ(map_next_key(small, &last, next), -ENOENT);
    EXPECT_EQ(map_next_key(small, nullptr, next), 0);
    EXPECT_EQ(next, u32_bytes(0));
}

}  // namespace
}  // namespace bpf_reuseport_array_tests
