// Fanout groups (joining, modes, rollover) and the socket options of
// level 263 with their edge cases.
#include "packet_support.h"

namespace pkttest {
namespace {

// Each test sends frames through receive and finds the member picked by draining the sockets in
// turn, so a test that asks about a single frame must drain between frames.
class PacketFanoutTest : public PacketTest {
protected:
    // The request word holds the id in its low 16 bits and the mode with its flags above:
    // type_flags 3 and id 9 give 0x30009. Without a maximum just these 4 bytes are passed; with
    // one, the second word goes along and the length is 8.
    long join(int fd, u16 id, u16 type_flags, int max = -1)
    {
        fanout_request r = {u32(type_flags) << 16 | id, max < 0 ? 0u : u32(max)};
        return setopt(fd, PACKET_OPT_FANOUT, &r, max < 0 ? 4 : 8);
    }
    // Opened with protocol 0, the socket gets its protocol from the bind alone. The bind has to
    // come before any join, because a socket left unbound is refused by the fanout option, as
    // join_rules checks.
    int bound_socket(u16 proto = P_IP)
    {
        int fd = psock(SOCK_RAW, 0);
        EXPECT_EQ(bind_to(fd, proto), 0);
        return fd;
    }
    // Which of the sockets got the frame (-1: none), each drained.
    int who_got(const std::vector<int>& fds_)
    {
        int got = -1;
        // Every socket is read until nothing is left, even after a hit. That catches a second
        // delivery, also one to the same socket, and leaves the queues empty for the next frame.
        for (size_t i = 0; i < fds_.size(); i++)
            while (recv(fds_[i], 2048).ret > 0) {
                EXPECT_EQ(got, -1) << "delivered twice";
                got = int(i);
            }
        return got;
    }
};

TEST_F(PacketFanoutTest, join_rules)
{
    int a = bound_socket(), b = bound_socket(), c = bound_socket(), other = bound_socket(P_ARP);
    int unbound = psock(SOCK_RAW, 0);
    // These refusals must leave a outside any group, because the first good join below has to
    // create group 1 with a as its founder.
    EXPECT_EQ(join(a, 1, FANOUT_MODE_ROLLOVER | FANOUT_FLAG_ROLLOVER), -EINVAL);
    EXPECT_EQ(join(a, 1, 8), -EINVAL);
    EXPECT_EQ(join(unbound, 1, FANOUT_MODE_HASH), -EINVAL);
    EXPECT_EQ(setopt_int(a, PACKET_OPT_FANOUT, 1, 2), -EINVAL);
    // The founder fixes what later members must match: protocol P_IP, round robin without flags,
    // and a maximum of 2.
    ASSERT_EQ(join(a, 1, FANOUT_MODE_ROUND_ROBIN, 2), 0);
    EXPECT_EQ(join(a, 1, FANOUT_MODE_ROUND_ROBIN), -EALREADY);
    EXPECT_EQ(join(other, 1, FANOUT_MODE_ROUND_ROBIN), -EINVAL);     // another protocol
    EXPECT_EQ(join(b, 1, FANOUT_MODE_HASH), -EINVAL);                // another mode
    EXPECT_EQ(join(b, 1, FANOUT_MODE_ROUND_ROBIN | FANOUT_FLAG_ROLLOVER), -EINVAL);  // other flags
    EXPECT_EQ(join(b, 1, FANOUT_MODE_ROUND_ROBIN, 3), -EINVAL);      // another maximum
    // A 4-byte request names no maximum and is accepted by a group that has one; a stated maximum
    // is refused if it differs. This fills the group, so c gets -ENOSPC next.
    ASSERT_EQ(join(b, 1, FANOUT_MODE_ROUND_ROBIN), 0);
    EXPECT_EQ(join(c, 1, FANOUT_MODE_ROUND_ROBIN), -ENOSPC);
    // The option reads back in the packing join uses, id low and mode high, and gives 0 for a
    // socket in no group.
    EXPECT_EQ(getopt_int(a, PACKET_OPT_FANOUT), 1 | FANOUT_MODE_ROUND_ROBIN << 16);
    EXPECT_EQ(getopt_int(c, PACKET_OPT_FANOUT), 0);
    // A member cannot be rebound.
    EXPECT_EQ(bind_to(a, P_ARP), -EINVAL);
    EXPECT_EQ(join(c, 2, FANOUT_MODE_HASH, 65537), -EINVAL);
    // Unique ids: given id refused, a fresh one read back.
    EXPECT_EQ(join(c, 5, FANOUT_MODE_HASH | FANOUT_FLAG_UNIQUE_ID), -EINVAL);
    // With id 0 the flag asks for a free id to be chosen. It cannot be 1, which a and b still
    // hold, and the flag itself is not part of the type read back.
    ASSERT_EQ(join(c, 0, FANOUT_MODE_HASH | FANOUT_FLAG_UNIQUE_ID), 0);
    int v = getopt_int(c, PACKET_OPT_FANOUT);
    EXPECT_EQ(v >> 16, FANOUT_MODE_HASH);
    EXPECT_NE(v & 0xffff, 1);
    // Program data needs a group in one of the program modes: c is in a hash group and other is in
    // none. The rollover counters likewise need a group with rollover, which the round robin group
    // of a lacks.
    EXPECT_EQ(setopt(c, PACKET_OPT_FANOUT_DATA, "abcd", 4), -EINVAL);
    EXPECT_EQ(setopt(other, PACKET_OPT_FANOUT_DATA, "abcd", 4), -EINVAL);
    EXPECT_EQ(getopt(a, PACKET_OPT_ROLLOVER_STATS, 24, nullptr), -EINVAL);
}

TEST_F(PacketFanoutTest, round_robin_starts_at_member_one)
{
    std::vector<int> m = {bound_socket(), bound_socket(), bound_socket()};
    // The order of joining gives the member numbers, so an index returned by who_got is also the
    // member's number in the group.
    for (int fd : m)
        ASSERT_EQ(join(fd, 9, FANOUT_MODE_ROUND_ROBIN), 0);
    auto frames = scapy_frames();
    std::vector<int> order;
    for (int i = 0; i < 4; i++) {
        receive(frames.at("udp"));
        order.push_back(who_got(m));
    }
    // The order fits a counter that is raised before it is reduced: 1, 2, 3 % 3 = 0, 4 % 3 = 1.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 0, 1}));
    // A member whose socket closes leaves the group.
    close(m[0]);
    // The closed descriptor has to leave the vector too, since who_got reads from each entry.
    // Which of the two remaining members gets a frame is left open; it only has to reach one.
    m.erase(m.begin());
    for (int i = 0; i < 4; i++) {
        receive(frames.at("udp"));
        EXPECT_NE(who_got(m), -1);
    }
}

TEST_F(PacketFanoutTest, hash_mode_keeps_both_directions_of_a_flow_together)
{
    std::vector<int> m;
    for (int i = 0; i < 4; i++) {
        m.push_back(bound_socket());
        ASSERT_EQ(join(m.back(), 3, FANOUT_MODE_HASH), 0);
    }
    for (int port = 1000; port < 1016; port++) {
        // Builds a 28-byte IPv4 packet, 20 bytes of header and 8 of UDP. The reply swaps the last
        // address bytes (2 and 1) and both port bytes, so port 1000 to 53 becomes 53 to 1000.
        auto frame = [&](bool reply) {
            bytes ip(20, 0);
            ip[0] = 0x45, ip[3] = 28, ip[8] = 64, ip[9] = 17;
            u8 x = reply ? 1 : 2, y = reply ? 2 : 1;
            ip[12] = 10, ip[15] = x, ip[16] = 10, ip[19] = y;
            bytes udp = {u8(port >> 8), u8(port), 0x00, 0x35, 0, 8, 0, 0};
            if (reply)
                std::swap(udp[0], udp[2]), std::swap(udp[1], udp[3]);
            ip.insert(ip.end(), udp.begin(), udp.end());
            return dptest::eth_frame(DEV_MAC, PEER_MAC, P_IP, ip);
        };
        receive(frame(false));
        int there = who_got(m);
        receive(frame(true));
        // Only the two directions of one flow are compared. Different ports may land on the same
        // member or on different ones.
        EXPECT_EQ(who_got(m), there) << port;
        EXPECT_NE(there, -1);
    }
}

TEST_F(PacketFanoutTest, defrag_flag_hands_the_whole_datagram_to_one_member)
{
    std::vector<int> m;
    for (int i = 0; i < 3; i++) {
        m.push_back(bound_socket());
        ASSERT_EQ(join(m.back(), 4, FANOUT_MODE_ROUND_ROBIN | FANOUT_FLAG_DEFRAG), 0);
    }
    // A datagram of 1000 payload bytes in two fragments.
    auto fragment = [&](unsigned offset, unsigned len, bool more) {
        bytes ip(20 + len, 0);
        ip[0] = 0x45;
        ip[2] = u8((20 + len) >> 8), ip[3] = u8(20 + len);
        ip[4] = 0x12, ip[5] = 0x34;
        // The field counts offsets in units of 8 bytes, with 0x2000 for more fragments to come.
        // Offset 600 gives 75, and the first fragment gives 0x2000 alone. A split must therefore
        // fall on a multiple of 8, as 600 does.
        u16 frag = u16((offset / 8) | (more ? 0x2000 : 0));
        ip[6] = u8(frag >> 8), ip[7] = u8(frag);
        ip[8] = 64, ip[9] = 17;
        ip[12] = 10, ip[15] = 2, ip[16] = 10, ip[19] = 1;
        // The payload byte follows its place in the whole datagram, not in the fragment, so a
        // wrongly joined datagram shows: byte 999 must be 999 % 256 = 231.
        for (unsigned i = 0; i < len; i++)
            ip[20 + i] = u8(offset + i);
        return dptest::eth_frame(DEV_MAC, PEER_MAC, P_IP, ip);
    };
    // The last fragment goes first and must be held back, not handed to a member, until the other
    // one completes the datagram.
    receive(fragment(600, 400, false));
    EXPECT_EQ(who_got(m), -1);
    receive(fragment(0, 600, true));
    int got = -1;
    for (size_t i = 0; i < m.size(); i++) {
        received r = recv(m[i], 2048);
        if (r.ret <= 0)
            continue;
        EXPECT_EQ(got, -1) << "delivered twice";
        got = int(i);
        // The link header and the whole datagram.
        ASSERT_EQ(r.ret, 14 + 20 + 1000);
        // The rebuilt header carries the full length 1020, or 0x03fc, whose low byte is 1020 - 768
        // = 252. The flags byte after it is 0 because nothing marks the datagram as a fragment any
        // more.
        EXPECT_EQ(r.data[14 + 3], 20 + 1000 - 768);
        EXPECT_EQ(r.data[14 + 6], 0);
        EXPECT_EQ(r.data[14 + 20 + 999], u8(999));
    }
    EXPECT_NE(got, -1);
}

TEST_F(PacketFanoutTest, rollover_moves_frames_off_a_full_member)
{
    int a = bound_socket(), b = bound_socket();
    int small = 2048;
    // Only a gets the small buffer. It also joins first, which makes it member 0, so the member
    // picked for each frame is the one that runs out of room.
    ASSERT_EQ(setopt(a, SO_RCVBUF, &small, 4, SOL_SOCKET), 0);
    ASSERT_EQ(join(a, 4, FANOUT_MODE_CPU | FANOUT_FLAG_ROLLOVER), 0);
    ASSERT_EQ(join(b, 4, FANOUT_MODE_CPU | FANOUT_FLAG_ROLLOVER), 0);
    auto frames = scapy_frames();
    // The CPU mode picks member 0 (socket a) every time; once a is short of
    // room the frames go to b.
    int at_a = 0, at_b = 0;
    // Nothing is read between the six frames; a drain here would give a its room back and no frame
    // would roll over.
    for (int i = 0; i < 6; i++)
        receive(frames.at("full"));
    while (recv(a, 2048).ret > 0)
        at_a++;
    while (recv(b, 2048).ret > 0)
        at_b++;
    EXPECT_GE(at_a, 1);
    EXPECT_GE(at_b, 1);
    EXPECT_EQ(at_a + at_b, 6);
    std::string s;
    ASSERT_EQ(getopt(a, PACKET_OPT_ROLLOVER_STATS, 64, &s), 0);
    ASSERT_EQ(s.size(), 24u);
    packet_rollover_stats rs;
    std::memcpy(&rs, s.data(), 24);
    // Each frame that ended at b was counted as rolled over, and none failed, because b had room
    // for all of them.
    EXPECT_EQ(rs.tp_all, u64(at_b));
    EXPECT_EQ(rs.tp_failed, 0u);
}

class PacketOptionsTest : public PacketTest {};

TEST_F(PacketOptionsTest, option_edge_cases)
{
    int fd = psock(SOCK_RAW);
    EXPECT_EQ(setopt_int(fd, PACKET_OPT_VERSION, 3), -EINVAL);
    EXPECT_EQ(setopt_int(fd, PACKET_OPT_VERSION, 2, 8), -EINVAL);
    ASSERT_EQ(setopt_int(fd, PACKET_OPT_VERSION, 2), 0);
    EXPECT_EQ(getopt_int(fd, PACKET_OPT_VERSION), 2);
    EXPECT_EQ(setopt_int(fd, PACKET_OPT_RESERVE, -1), -EINVAL);
    EXPECT_EQ(setopt_int(fd, 3, 1), -ENOPROTOOPT);
    EXPECT_EQ(setopt_int(fd, PACKET_OPT_TX_TIMESTAMP, 1), -ENOPROTOOPT);
    EXPECT_EQ(setopt_int(fd, 26, 1), -ENOPROTOOPT);
    put<int>(INT, 1);
    // The call is made directly so that the value pointer can be an address that cannot be read.
    EXPECT_EQ(call(sys_setsockopt, {unsigned(fd), unsigned(SOL_PACKET), unsigned(PACKET_OPT_AUXDATA), HOLE, 4}),
              -EFAULT);
    // Options that cannot be read.
    for (int opt : {1, 2, 5, 7, 13, 16, 22, 26})
        EXPECT_EQ(getopt(fd, opt, 4, nullptr), -ENOPROTOOPT) << opt;
    put<int>(ALEN, -1);
    EXPECT_EQ(call(sys_getsockopt, {unsigned(fd), unsigned(SOL_PACKET), unsigned(PACKET_OPT_AUXDATA), DATA, ALEN}),
              -EINVAL);
    // The header length per version, read from the value buffer.
    std::string s;
    EXPECT_EQ(getopt(fd, PACKET_OPT_HDRLEN, 2, &s), -EINVAL);
    // The version asked about comes from the buffer, not from the socket, which is at version 2
    // throughout. The answer overwrites the version in the same place, so both value and length
    // are written again for each round.
    for (auto [version, len] : {std::pair{0, 24}, {1, 32}, {2, 48}}) {
        put<int>(DATA, version);
        put<int>(ALEN, 4);
        ASSERT_EQ(call(sys_getsockopt, {unsigned(fd), unsigned(SOL_PACKET), unsigned(PACKET_OPT_HDRLEN), DATA, ALEN}),
                  0);
        EXPECT_EQ(get<int>(DATA), len);
    }
    put<int>(DATA, 3);
    put<int>(ALEN, 4);
    EXPECT_EQ(call(sys_getsockopt, {unsigned(fd), unsigned(SOL_PACKET), unsigned(PACKET_OPT_HDRLEN), DATA, ALEN}),
              -EINVAL);
    // A short read gives the first bytes of the 32-bit value as stored.
    ASSERT_EQ(setopt_int(fd, PACKET_OPT_AUXDATA, 7), 0);
    ASSERT_EQ(getopt(fd, PACKET_OPT_AUXDATA, 2, &s), 0);
    ASSERT_EQ(s.size(), 2u);
    int one = 1;
    EXPECT_EQ(s, std::string(reinterpret_cast<const char*>(&one), 2));
    EXPECT_EQ(getopt_int(fd, PACKET_OPT_AUXDATA), 1);
    // Flags set and read back.
    struct flag_row {
        int opt;
        int set;
        int read;
    } flags[] = {{PACKET_OPT_ORIGDEV, 5, 1},     {PACKET_OPT_LOSS, 1, 1},         {PACKET_OPT_TX_HAS_OFF, 1, 1},
                 {PACKET_OPT_QDISC_BYPASS, 1, 1}, {PACKET_OPT_TIMESTAMP, 0x40, 0x40}, {PACKET_OPT_RESERVE, 64, 64},
                 {PACKET_OPT_VNET_HDR_SZ, 12, 12}, {PACKET_OPT_VNET_HDR, 1, 1}};
    // Some options reduce the value to a flag, as 5 read back as 1 shows, while others such as the
    // reserve of 64 keep the number. Each row is read right after it is set, before a later row
    // can affect it.
    for (const flag_row& f : flags) {
        ASSERT_EQ(setopt_int(fd, f.opt, f.set), 0) << f.opt;
        EXPECT_EQ(getopt_int(fd, f.opt), f.read) << f.opt;
    }
    EXPECT_EQ(setopt_int(fd, PACKET_OPT_LOSS, 1, 8), -EINVAL);
    EXPECT_EQ(setopt_int(fd, PACKET_OPT_COPY_THRESHOLD, 1, 2), -EINVAL);
    EXPECT_EQ(setopt_int(fd, PACKET_OPT_COPY_THRESHOLD, 1), 0);
    EXPECT_EQ(setopt_int(fd, PACKET_OPT_AUXDATA, 1, 2), -EINVAL);
    // Level 263 is the only level these options answer at.
    EXPECT_EQ(po_of(fd)->sk.sk_socket->ops->setsockopt(po_of(fd)->sk.sk_socket, 0, PACKET_OPT_AUXDATA,
                                                       KERNEL_SOCKPTR(&one), 4),
              -ENOPROTOOPT);
}

TEST_F(PacketOptionsTest, origdev_and_statistics_v3_size)
{
    int fd = psock(SOCK_RAW);
    ASSERT_EQ(setopt_int(fd, PACKET_OPT_VERSION, RING_V3), 0);
    std::string s;
    // The ring version selects the statistics layout, so it has to be set first. The 64 bytes
    // offered are cut down to the size of the version 3 structure.
    ASSERT_EQ(getopt(fd, PACKET_OPT_STATISTICS, 64, &s), 0);
    EXPECT_EQ(s.size(), sizeof(packet_stats_v3));
}

}  // namespace
}  // namespace pkttest
