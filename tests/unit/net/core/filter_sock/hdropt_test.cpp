// TCP header options from sock_ops programs: the option search over
// well- and ill-formed lists, loading an option of the packet being sent
// or of the received SYN, writing options into the space reserved for
// them (a length byte below 2 is refused), and reserving that space.
#include <gtest/gtest.h>

#include <cstring>

#include <orvek/err.h>
#include <orvek/filter.h>

#include "sock_support.h"

namespace {

using namespace socktests;

// Builds sock_ops contexts by hand and calls the helpers' protos directly, so no program is loaded
// to reach them. A small fixture owns the outgoing packet and the context: a store moves
// skb_data_end forward and lowers remaining_opt_len, a reservation lowers the same counter, and a
// load reads back what lies between the fixed header and that end. The op in the context decides
// which of these calls are allowed. Calls within a test share one context, so their order matters.
constexpr u8 HDR_OPT_LEN_CB = 14;
constexpr u8 WRITE_HDR_OPT_CB = 15;

TEST(HeaderOptions, TheSearchTable)
{
    struct row {
        const char* what;
        bytes opts;
        u8 kind;
        bytes magic;
        long want;  // the offset found, or the error
        // Expected end-of-list flag: true only where the walk stops at a kind 0 byte, not where
        // the bytes simply run out.
        bool eol;
    };
    // Offsets count from the list's start. In {8, 4, 0, 0, 5, 3, 7} the length 4 skips to offset
    // 4, where kind 5 sits; the zeros skipped are option data and do not end the list.
    const row rows[] = {
        {"after no-ops", {1, 1, 5, 4, 9, 9}, 5, {}, 2, false},
        {"the second of two kinds", {8, 4, 0, 0, 5, 3, 7}, 5, {}, 4, false},
        {"not there", {8, 4, 0, 0}, 5, {}, -ENOMSG, false},
        {"the end of the list first", {1, 0, 5, 2}, 5, {}, -ENOMSG, true},
        {"a length below 2", {6, 1, 5, 2}, 5, {}, -EFAULT, false},
        {"a length beyond the end", {6, 9, 5, 2}, 5, {}, -EFAULT, false},
        {"a kind without its length byte", {1, 6}, 5, {}, -EFAULT, false},
        {"an experimental kind with its magic", {254, 4, 0xaa, 0xbb, 254, 6, 1, 2, 3, 4}, 254, {1, 2}, 4, false},
        {"the first 4-byte magic", {254, 6, 1, 2, 3, 4}, 254, {1, 2, 3, 4}, 0, false},
        {"a magic longer than the option", {254, 4, 1, 2}, 254, {1, 2, 3, 4}, -ENOMSG, false},
        {"a kind whose magic differs", {253, 4, 1, 2}, 253, {1, 3}, -ENOMSG, false},
        {"an empty list", {}, 5, {}, -ENOMSG, false},
    };
    for (const row& r : rows) {
        // Starts as the opposite of the expected value, so the check below passes only if the
        // search writes the flag, on its error paths too.
        bool eol = !r.eol;
        const u8* start = r.opts.data();
        const u8* got = bpf_search_tcp_opt(start, start + r.opts.size(), r.kind, r.magic.data(), u8(r.magic.size()),
                                           &eol);
        long v = IS_ERR(got) ? PTR_ERR(got) : long(got - start);
        EXPECT_EQ(v, r.want) << r.what;
        EXPECT_EQ(eol, r.eol) << r.what;
    }
}

// A packet being sent: its TCP header (20 bytes) with room for options
// behind it; the context's option end starts at the fixed header's end.
struct sending {
    sk_buff* skb;
    bpf_sock_ops_kern ops{};
    // room only sets the counter; the packet has 40 option bytes whatever it says. written is
    // copied without a check and must not exceed 40 bytes.
    explicit sending(u8 op, u8 room = 40, const bytes& written = {})
    {
        skb = alloc_skb(128, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        u8* th = static_cast<u8*>(skb_put(skb, 60));
        std::memset(th, 0, 60);
        if (!written.empty())
            std::memcpy(th + 20, written.data(), written.size());
        ops.op = op;
        ops.skb = skb;
        // The end of the options written so far, not of the packet's 60 bytes. With 4 bytes
        // written it is th + 24.
        ops.skb_data_end = th + 20 + written.size();
        ops.remaining_opt_len = room;
    }
    ~sending() { kfree_skb(skb); }
    u8* options() const { return skb->data + 20; }
    long store(const bytes& opt, u64 len, u64 flags = 0)
    {
        return err_of(call(bpf_sock_ops_store_hdr_opt_proto, p2u(&ops), p2u(opt.data()), len, flags));
    }
    // buf works both ways: it carries the kind, length and magic to look for, and receives the
    // option found.
    long load(u8* buf, u64 len, u64 flags = 0)
    {
        return err_of(call(bpf_sock_ops_load_hdr_opt_proto, p2u(&ops), p2u(buf), len, flags));
    }
};

TEST(HeaderOptions, StoringAppendsWhatFitsAndIsNotThereYet)
{
    // The room runs 16, 12, 6 after the first two stores; the one accepted row below takes 4, and
    // the last store uses the final 2.
    sending s(WRITE_HDR_OPT_CB, 16);
    EXPECT_EQ(s.store({200, 4, 1, 2}, 4), 0);
    EXPECT_EQ(s.store({254, 6, 0xeb, 0x9f, 1, 2}, 6), 0);
    EXPECT_EQ(s.ops.remaining_opt_len, 6);
    EXPECT_EQ(static_cast<u8*>(s.ops.skb_data_end), s.options() + 10);
    const u8 want[] = {200, 4, 1, 2, 254, 6, 0xeb, 0x9f, 1, 2};
    EXPECT_EQ(std::memcmp(s.options(), want, sizeof(want)), 0);

    struct row {
        const char* what;
        bytes opt;
        u64 len, flags;
        long want;
    };
    // Experimental kinds count as duplicates by kind and magic together, so 254 with 0x1234 is
    // taken beside 254 with 0xeb9f. Row order matters: the last row's 4 bytes fail only because
    // the accepted row has already cut the room from 6 to 2.
    const row rows[] = {
        {"the same kind again", {200, 2}, 2, 0, -EEXIST},
        {"the same experimental magic", {254, 4, 0xeb, 0x9f}, 4, 0, -EEXIST},
        {"an experimental kind shorter than its magic", {253, 3, 1}, 3, 0, -EINVAL},
        {"another experimental magic", {254, 4, 0x12, 0x34}, 4, 0, 0},
        {"a length byte above the length given", {201, 6, 0, 0}, 4, 0, -EINVAL},
        {"a length byte of 1", {202, 1, 0, 0}, 4, 0, -EINVAL},
        {"a length byte of 0", {202, 0, 0, 0}, 4, 0, -EINVAL},
        {"kind 0", {0, 2}, 2, 0, -EINVAL},
        {"kind 1", {1, 2}, 2, 0, -EINVAL},
        {"a length below 2", {203}, 1, 0, -EINVAL},
        {"flags", {203, 2}, 2, 1, -EINVAL},
        {"more than the space left", {204, 4, 0, 0}, 4, 0, -ENOSPC},
    };
    for (const row& r : rows)
        EXPECT_EQ(s.store(r.opt, r.len, r.flags), r.want) << r.what;
    // 6 - 4 = 2: the refused rows took no space.
    EXPECT_EQ(s.ops.remaining_opt_len, 2);
    EXPECT_EQ(s.store({205, 2}, 2), 0);
    EXPECT_EQ(s.ops.remaining_opt_len, 0);

    // Only while writing options.
    sending reserving(HDR_OPT_LEN_CB);
    EXPECT_EQ(reserving.store({200, 2}, 2), -EPERM);
    // A list that already ended takes nothing more.
    sending ended(WRITE_HDR_OPT_CB, 20, {0, 0, 0, 0});
    // The counter still says 20, so the refusal comes from the end-of-list byte and not from a
    // lack of room.
    EXPECT_EQ(ended.store({200, 2}, 2), -ENOSPC);
    // A malformed list written before is reported.
    sending broken(WRITE_HDR_OPT_CB, 20, {9, 1});
    EXPECT_EQ(broken.store({200, 2}, 2), -EFAULT);
}

TEST(HeaderOptions, ReservingSpace)
{
    sending s(HDR_OPT_LEN_CB, 12);
    auto reserve = [&](u64 len, u64 flags) {
        return err_of(call(bpf_sock_ops_reserve_hdr_opt_proto, p2u(&s.ops), len, flags));
    };
    EXPECT_EQ(reserve(1, 0), -EINVAL);
    EXPECT_EQ(reserve(4, 1), -EINVAL);
    // A refused request takes nothing: 13 fails against 12, and the 8 after it still leaves 4.
    EXPECT_EQ(reserve(13, 0), -ENOSPC);
    EXPECT_EQ(reserve(8, 0), 0);
    EXPECT_EQ(s.ops.remaining_opt_len, 4);
    EXPECT_EQ(reserve(4, 0), 0);
    EXPECT_EQ(s.ops.remaining_opt_len, 0);
    sending w(WRITE_HDR_OPT_CB, 12);
    EXPECT_EQ(err_of(call(bpf_sock_ops_reserve_hdr_opt_proto, p2u(&w.ops), 4, 0)), -EPERM);
}

TEST(HeaderOptions, LoadingFromThePacketAndTheReceivedSyn)
{
    // A no-op at offset 0, kind 200 with length 10 at offsets 1 to 10, then an experimental option
    // of 4 bytes at 11 to 14.
    const bytes written = {1, 200, 10, 1, 2, 3, 4, 5, 6, 7, 8, 254, 4, 0xeb, 0x9f};
    sending s(WRITE_HDR_OPT_CB, 20, written);
    u8 buf[16];
    // Clears the buffer first, so bytes left by an earlier load cannot satisfy a later check. head
    // must fit its 16 bytes.
    auto search = [&](std::initializer_list<u8> head, u64 len, u64 flags = 0) {
        std::memset(buf, 0, sizeof(buf));
        size_t i = 0;
        for (u8 b : head)
            buf[i++] = b;
        return s.load(buf, len, flags);
    };
    EXPECT_EQ(search({200, 0}, 16), 10);
    EXPECT_EQ(std::memcmp(buf, &written[1], 10), 0);
    EXPECT_EQ(search({200, 0}, 2), -ENOSPC) << "a 2-byte buffer for a 10-byte option";
    // The two bytes that fit are copied despite the error, so the caller learns the option's real
    // length, 10; the third byte stays untouched.
    EXPECT_EQ(buf[0], 200);
    EXPECT_EQ(buf[1], 10);
    EXPECT_EQ(buf[2], 0);
    EXPECT_EQ(search({254, 4, 0xeb, 0x9f}, 16), 4);
    EXPECT_EQ(search({254, 4, 0xeb, 0x00}, 16), -ENOMSG);
    EXPECT_EQ(search({99, 0}, 16), -ENOMSG);

    struct row {
        const char* what;
        u8 kind, len;
        u64 buflen, flags;
        long want;
    };
    // For an experimental kind the length byte covers kind, length and magic, so 4 means a 2-byte
    // magic; other kinds pass 0. Length 6 with a 4-byte buffer would put part of the magic outside
    // the buffer.
    const row bad[] = {
        {"kind 1", 1, 0, 16, 0, -EINVAL},
        {"kind 0", 0, 0, 16, 0, -EINVAL},
        {"an experimental kind with length 5", 254, 5, 16, 0, -EINVAL},
        {"an experimental kind with length 2", 253, 2, 16, 0, -EINVAL},
        {"another kind with a length", 200, 10, 16, 0, -EINVAL},
        {"a length above the buffer", 254, 6, 4, 0, -EINVAL},
        {"a buffer below 2", 200, 0, 1, 0, -EINVAL},
        {"unknown flags", 200, 0, 16, 2, -EINVAL},
    };
    for (const row& r : bad)
        EXPECT_EQ(search({r.kind, r.len}, r.buflen, r.flags), r.want) << r.what;

    // Not while space is being reserved, nor without a packet.
    s.ops.op = HDR_OPT_LEN_CB;
    EXPECT_EQ(search({200, 0}, 16), -EPERM);
    s.ops.op = WRITE_HDR_OPT_CB;
    // Clearing the context's pointer leaks nothing, as the destructor frees the fixture's own skb
    // member.
    sk_buff* skb = s.ops.skb;
    s.ops.skb = nullptr;
    EXPECT_EQ(search({200, 0}, 16), -EPERM);
    s.ops.skb = skb;

    // The received SYN: its options after the fixed header. Without one
    // (and no saved copy) there is nothing to search.
    socket* so = new_socket(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(so, nullptr);
    s.ops.sk = so->sk;
    // -ENOENT means there is no SYN to search; -ENOMSG, further down, means a list was searched
    // without a match.
    EXPECT_EQ(search({2, 0}, 16, 1), -ENOENT);
    sk_buff* syn = alloc_skb(128, GFP_KERNEL);
    ASSERT_NE(syn, nullptr);
    u8* th = static_cast<u8*>(skb_put(syn, 28));
    std::memset(th, 0, 28);
    // The data offset in the upper four bits counts 32-bit words: 7 * 4 = 28 bytes, so 8 bytes of
    // options follow the fixed 20.
    th[12] = 7 << 4;
    // Maximum segment size 0x05b4 (1460), two no-ops, then the end of the list and a padding byte.
    const u8 syn_opts[] = {2, 4, 0x05, 0xb4, 1, 1, 0, 0};
    std::memcpy(th + 20, syn_opts, sizeof(syn_opts));
    skb_reset_transport_header(syn);
    s.ops.syn_skb = syn;
    EXPECT_EQ(search({2, 0}, 16, 1), 4);
    EXPECT_EQ(buf[2], 0x05);
    EXPECT_EQ(buf[3], 0xb4);
    EXPECT_EQ(search({200, 0}, 16, 1), -ENOMSG) << "the packet's options are not the SYN's";
    // The context outlives the SYN, so its pointer is cleared before the packet is freed.
    s.ops.syn_skb = nullptr;
    kfree_skb(syn);
    sock_release(so);
}

}  // namespace
