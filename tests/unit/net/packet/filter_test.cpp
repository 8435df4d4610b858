// Socket filters on packet sockets: tcpdump's programs keep the frames and
// bytes tcpdump keeps from the same capture; the options that attach,
// detach, lock and read back filters with their option-memory charge;
// eBPF filters by descriptor; trimming; clones sharing the filter; and the
// program modes of fanout groups.
#include <fstream>
#include <sstream>

#include <orvek/bpf_jit.h>
#include <orvek/filter.h>

#include "packet_support.h"

namespace pkttest {
namespace {

// Kept well above DATA, where option values are read back, so that a program and a value do not
// overwrite each other.
constexpr unsigned long PROG = DATA + 0x8000;  // classic instructions

// One filter line of the fixture: the most bytes kept of a frame, the classic program, and the
// indexes into frames of those that must pass, in order of arrival.
struct tcpdump_filter {
    unsigned snap;
    std::vector<bpf_classic_insn> prog;
    std::vector<size_t> keep;
};

struct filter_fixture {
    std::vector<std::pair<std::string, bytes>> frames;
    std::vector<tcpdump_filter> filters;
};

// A frame line holds a name and hex digits. A filter line holds the snap length, an instruction
// count, that many code,jt,jf,k groups, a label word and the list of kept frames. Other lines are
// skipped. A file that cannot be opened gives an empty fixture, which the test's check on the
// number of filters catches.
filter_fixture read_fixture()
{
    filter_fixture fx;
    std::ifstream in(ORVEK_PACKET_FILTERS);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string kind;
        ls >> kind;
        if (kind == "frame") {
            std::string name, hex;
            ls >> name >> hex;
            bytes b;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
            fx.frames.emplace_back(name, b);
        } else if (kind == "filter") {
            tcpdump_filter f;
            size_t n;
            ls >> f.snap >> n;
            for (size_t i = 0; i < n; i++) {
                std::string w;
                ls >> w;
                unsigned code, jt, jf;
                unsigned long k;
                // For example 40,0,0,12 is code 0x28 with k 12, the load of the 16-bit EtherType.
                // The operand is read as unsigned because it may use all 32 bits.
                sscanf(w.c_str(), "%u,%u,%u,%lu", &code, &jt, &jf, &k);
                f.prog.push_back({u16(code), u8(jt), u8(jf), u32(k)});
            }
            std::string keep_word, keep;
            // The label is read only to step over it. A list of 0,3 becomes {0, 3}, and a dash
            // stands for a filter that keeps nothing.
            ls >> keep_word >> keep;
            if (keep != "-") {
                std::istringstream ks(keep);
                std::string idx;
                while (std::getline(ks, idx, ','))
                    f.keep.push_back(size_t(std::stoul(idx)));
            }
            fx.filters.push_back(f);
        }
    }
    return fx;
}

class PacketFilterTest : public PacketTest {
protected:
    int saved_jit = 0;
    void SetUp() override
    {
        PacketTest::SetUp();
        // The host has no JIT: filters run in the interpreter.
        saved_jit = bpf_jit_enable;
        bpf_jit_enable = 0;
    }
    void TearDown() override
    {
        // The global switch gets its old value back only after the base class has torn down, so
        // the whole test runs with one setting.
        PacketTest::TearDown();
        bpf_jit_enable = saved_jit;
    }

    // The program header of a classic program placed in user memory.
    bpf_fprog user_prog(const std::vector<bpf_classic_insn>& prog)
    {
        // All programs go to the same place, so a header returned earlier points at the newest
        // instructions. Call this again before reusing an older header. The pointer is an address
        // in the test's user memory and must not be followed directly.
        put_bytes(PROG, prog.data(), prog.size() * sizeof(bpf_classic_insn));
        return {u16(prog.size()), 0, reinterpret_cast<bpf_classic_insn*>(PROG)};
    }
    long attach(int fd, const std::vector<bpf_classic_insn>& prog, int opt = SO_ATTACH_FILTER)
    {
        bpf_fprog f = user_prog(prog);
        return setopt(fd, opt, &f, sizeof(f), SOL_SOCKET);
    }
    long sockopt_int(int fd, int opt, int v) { return setopt(fd, opt, &v, sizeof(v), SOL_SOCKET); }
    // Takes every protocol, so that the filter alone decides what is kept, and ignores outgoing
    // frames so that only those passed to receive are counted.
    int capture_socket()
    {
        int fd = psock(SOCK_RAW, 0);
        EXPECT_EQ(bind_to(fd, P_ALL), 0);
        EXPECT_EQ(setopt_int(fd, PACKET_OPT_IGNORE_OUTGOING, 1), 0);
        return fd;
    }
    std::vector<bytes> drain(int fd)
    {
        std::vector<bytes> out;
        for (;;) {
            received r = recv(fd, 4096, MSG_DONTWAIT, 0);
            // Only an error, such as the one for an empty queue, ends the loop; a read of length 0
            // would count as a frame.
            if (r.ret < 0)
                break;
            out.push_back(r.data);
        }
        return out;
    }
    static int omem(int fd) { return atomic_read(&sk_of(fd)->sk_omem_alloc); }
};

// A classic instruction without jumps. With code 0x06 it returns k, the number of bytes to keep,
// where 0 drops the frame.
bpf_classic_insn S(u16 code, u32 k) { return {code, 0, 0, k}; }

TEST_F(PacketFilterTest, tcpdump_programs_keep_what_tcpdump_keeps)
{
    filter_fixture fx = read_fixture();
    ASSERT_GT(fx.filters.size(), 20u);
    for (size_t n = 0; n < fx.filters.size(); n++) {
        const tcpdump_filter& f = fx.filters[n];
        SCOPED_TRACE("filter " + std::to_string(n));
        // A fresh socket for each filter starts with an empty queue and nothing left from the
        // program before.
        int fd = capture_socket();
        ASSERT_EQ(attach(fd, f.prog), 0);
        for (auto& [name, frame] : fx.frames)
            receive(frame);
        std::vector<bytes> got = drain(fd);
        // Must stop the test on a mismatch, because the loop uses the position in got as an index
        // into keep.
        ASSERT_EQ(got.size(), f.keep.size());
        for (size_t i = 0; i < got.size(); i++) {
            const bytes& frame = fx.frames[f.keep[i]].second;
            // A frame shorter than the snap length is kept whole: 60 bytes under a snap of 96 stay
            // 60, and 200 bytes become 96.
            size_t kept = std::min<size_t>(frame.size(), f.snap);
            EXPECT_EQ(got[i], bytes(frame.begin(), frame.begin() + long(kept))) << fx.frames[f.keep[i]].first;
        }
        close(fd);
    }
}

TEST_F(PacketFilterTest, attach_detach_lock_and_read_back)
{
    int fd = capture_socket();
    // Loads the EtherType at offset 12 and compares it with 0x0800. A match goes on to the return
    // of 0xffff and keeps the frame; otherwise one instruction is skipped and the return of 0
    // drops it.
    std::vector<bpf_classic_insn> prog = {S(0x28, 12), {0x15, 0, 1, 0x0800}, S(0x06, 0xffff), S(0x06, 0)};
    std::string back;
    // Nothing attached: the count is 0.
    EXPECT_EQ(getopt(fd, SO_GET_FILTER, 16, &back, SOL_SOCKET), 0);
    EXPECT_EQ(get<int>(ALEN), 0);
    EXPECT_EQ(setopt(fd, SO_DETACH_FILTER, "\0\0\0\0", 4, SOL_SOCKET), -ENOENT);
    // Header lengths other than 8, and bad programs.
    struct {
        bpf_fprog f;
        u32 more;
    } longer = {user_prog(prog), 0};
    // The header in front is a good one, so the length of 12 alone causes the refusal.
    EXPECT_EQ(setopt(fd, SO_ATTACH_FILTER, &longer, 12, SOL_SOCKET), -EINVAL);
    // The second instruction is a load, and a program has to end in a return.
    EXPECT_EQ(attach(fd, {S(0x06, 0), S(0x00, 0)}), -EINVAL);
    bpf_fprog none = {1, 0, nullptr};
    EXPECT_EQ(setopt(fd, SO_ATTACH_FILTER, &none, sizeof(none), SOL_SOCKET), -EINVAL);
    // A null pointer is an invalid argument, while a pointer that is set but cannot be read is a
    // fault.
    bpf_fprog faulting = {1, 0, reinterpret_cast<bpf_classic_insn*>(0x10)};
    EXPECT_EQ(setopt(fd, SO_ATTACH_FILTER, &faulting, sizeof(faulting), SOL_SOCKET), -EFAULT);
    EXPECT_EQ(omem(fd), 0);

    ASSERT_EQ(attach(fd, prog), 0);
    bpf_prog* bp = sk_of(fd)->sk_filter->prog;
    // The charge follows the installed program, whose length need not be the 4 instructions that
    // were passed in.
    EXPECT_EQ(omem(fd), int(bpf_prog_size(bp->len)));
    // Length 0 asks for the count; a shorter buffer is refused.
    EXPECT_EQ(getopt(fd, SO_GET_FILTER, 0, &back, SOL_SOCKET), 0);
    EXPECT_EQ(get<int>(ALEN), 4);
    EXPECT_EQ(getopt(fd, SO_GET_FILTER, 3, &back, SOL_SOCKET), -EINVAL);
    // The length for this option counts instructions, not bytes: 4 in and out, while 4 * 8 = 32
    // bytes arrive at DATA.
    put<int>(ALEN, 4);
    ASSERT_EQ(call(sys_getsockopt, {unsigned(fd), unsigned(SOL_SOCKET), unsigned(SO_GET_FILTER), DATA, ALEN}), 0);
    EXPECT_EQ(get<int>(ALEN), 4);
    EXPECT_EQ(get_str(DATA, 32), std::string(reinterpret_cast<const char*>(prog.data()), 32));

    // Replacing keeps one charge.
    ASSERT_EQ(attach(fd, {S(0x06, 0)}), 0);
    // The old program's charge has to be given back; if it were kept, the counter would show the
    // sum of both.
    EXPECT_EQ(omem(fd), int(bpf_prog_size(sk_of(fd)->sk_filter->prog->len)));
    receive(eth(DEV_MAC, PEER_MAC, P_IP, 40));
    EXPECT_TRUE(drain(fd).empty());

    // Locked: no attach, no detach, no unlocking; locking again is fine.
    ASSERT_EQ(sockopt_int(fd, SO_LOCK_FILTER, 1), 0);
    EXPECT_EQ(attach(fd, prog), -EPERM);
    EXPECT_EQ(setopt(fd, SO_DETACH_FILTER, "\0\0\0\0", 4, SOL_SOCKET), -EPERM);
    EXPECT_EQ(sockopt_int(fd, SO_LOCK_FILTER, 0), -EPERM);
    EXPECT_EQ(sockopt_int(fd, SO_LOCK_FILTER, 1), 0);
    EXPECT_EQ(getopt(fd, SO_LOCK_FILTER, 4, &back, SOL_SOCKET), 0);
    EXPECT_EQ(back, std::string("\1\0\0\0", 4));

    int other = capture_socket();
    ASSERT_EQ(attach(other, prog), 0);
    ASSERT_EQ(setopt(other, SO_DETACH_FILTER, "\0\0\0\0", 4, SOL_SOCKET), 0);
    settle();
    EXPECT_EQ(omem(other), 0);
    EXPECT_EQ(sk_of(other)->sk_filter, nullptr);
    receive(eth(DEV_MAC, PEER_MAC, P_IP, 40));
    EXPECT_EQ(drain(other).size(), 1u);
}

TEST_F(PacketFilterTest, the_charge_must_stay_below_optmem_max)
{
    int fd = capture_socket();
    std::vector<bpf_classic_insn> prog = {S(0x06, 0xffff)};
    int saved = net_core.optmem_max;
    ASSERT_EQ(attach(fd, prog), 0);
    // Measured from a real attach, so the limits below stay right if the size of a program
    // changes.
    int charge = omem(fd);
    ASSERT_GT(charge, 0);
    ASSERT_EQ(setopt(fd, SO_DETACH_FILTER, "\0\0\0\0", 4, SOL_SOCKET), 0);
    settle();
    // Reaching the limit is refused, one byte more is enough.
    net_core.optmem_max = charge;
    EXPECT_EQ(attach(fd, prog), -ENOMEM);
    EXPECT_EQ(omem(fd), 0);
    EXPECT_EQ(sk_of(fd)->sk_filter, nullptr);
    net_core.optmem_max = charge + 1;
    EXPECT_EQ(attach(fd, prog), 0);
    EXPECT_EQ(omem(fd), charge);
    // A failed replacement keeps the old filter and its charge.
    EXPECT_EQ(attach(fd, {S(0x06, 1)}), -ENOMEM);
    EXPECT_EQ(omem(fd), charge);
    receive(eth(DEV_MAC, PEER_MAC, P_IP, 40));
    EXPECT_EQ(drain(fd).size(), 1u);
    net_core.optmem_max = saved;
}

// Native code in place of eBPF instructions; it looks at neither argument and asks for 10 bytes of
// every frame.
unsigned keep_10(const void*, const bpf_insn*) { return 10; }

TEST_F(PacketFilterTest, ebpf_filters_attach_by_descriptor_and_cannot_be_read_back)
{
    int fd = capture_socket();
    bpf_prog* p = bpf_prog_alloc_native(BPF_PROG_TYPE_SOCKET_FILTER, keep_10);
    ASSERT_NE(p, nullptr);
    int pfd = bpf_prog_new_fd(p);
    ASSERT_GE(pfd, 0);
    u32 ufd = u32(pfd);
    // The value is a 32-bit descriptor, and both a shorter and a longer one are refused even
    // though they hold the right number.
    EXPECT_EQ(setopt(fd, SO_ATTACH_BPF, &ufd, 2, SOL_SOCKET), -EINVAL);
    u64 wide = ufd;
    EXPECT_EQ(setopt(fd, SO_ATTACH_BPF, &wide, 8, SOL_SOCKET), -EINVAL);
    // An open descriptor is not enough: this one is the socket itself and not a program.
    u32 not_prog = u32(fd);
    EXPECT_EQ(setopt(fd, SO_ATTACH_BPF, &not_prog, 4, SOL_SOCKET), -EINVAL);
    ASSERT_EQ(setopt(fd, SO_ATTACH_BPF, &ufd, 4, SOL_SOCKET), 0);
    std::string back;
    // There are no classic instructions to hand out for such a program, so even the question for
    // the count is refused.
    EXPECT_EQ(getopt(fd, SO_GET_FILTER, 0, &back, SOL_SOCKET), -EACCES);
    receive(eth(DEV_MAC, PEER_MAC, P_IP, 40));
    std::vector<bytes> got = drain(fd);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 10u);
    close_fd(unsigned(pfd));
    // Another type is refused with the lookup's error.
    bpf_prog* x = bpf_prog_alloc_native(BPF_PROG_TYPE_XDP, keep_10);
    int xfd = bpf_prog_new_fd(x);
    u32 uxfd = u32(xfd);
    EXPECT_EQ(setopt(fd, SO_ATTACH_BPF, &uxfd, 4, SOL_SOCKET), -EINVAL);
    close_fd(unsigned(xfd));
    // The socket holds the program until it detaches.
    ASSERT_EQ(setopt(fd, SO_DETACH_FILTER, "\0\0\0\0", 4, SOL_SOCKET), 0);
    settle();
}

// The length kept is the larger of result and cap, and never more than the packet has. Result 10
// with cap 20 gives 20, 30 gives 30, and 1000 leaves all 100 bytes. A result of 0 is a refusal
// that the cap does not soften, and the packet keeps its length.
TEST_F(PacketFilterTest, a_result_trims_to_at_least_the_cap)
{
    int fd = capture_socket();
    struct sock* sk = sk_of(fd);
    struct row {
        u32 result;
        unsigned cap;
        int err;
        unsigned len;
    } rows[] = {
        {10, 20, 0, 20},     // below the cap: the cap
        {30, 20, 0, 30},
        {1000, 20, 0, 100},  // larger than the packet: whole
        {0, 20, -EPERM, 100},
    };
    for (const row& r : rows) {
        ASSERT_EQ(attach(fd, {S(0x06, r.result)}), 0);
        // Each row needs its own buffer because a successful call shortens it.
        sk_buff* skb = alloc_skb(128, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        skb_put(skb, 100);
        EXPECT_EQ(sk_filter_trim_cap(sk, skb, r.cap), r.err) << r.result;
        EXPECT_EQ(skb->len, r.len) << r.result;
        // From the emergency reserves, to an ordinary socket: not filtered.
        skb->pfmemalloc = 1;
        EXPECT_EQ(sk_filter_trim_cap(sk, skb, r.cap), -ENOMEM);
        skb->pfmemalloc = 0;
        kfree_skb(skb);
    }
}

TEST_F(PacketFilterTest, a_clone_shares_the_filter_and_charges_it_again)
{
    int fd = capture_socket();
    ASSERT_EQ(attach(fd, {S(0x06, 0xffff)}), 0);
    struct sock* sk = sk_of(fd);
    sk_filter* filter = sk->sk_filter;
    int charge = omem(fd);
    struct sock* child = sk_clone_lock(sk, GFP_ATOMIC);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->sk_filter, filter);
    // Parent and child point at one filter object with a reference each, but each socket carries
    // the full charge on its own counter.
    EXPECT_EQ(refcount_read(&filter->refcnt), 2u);
    EXPECT_EQ(atomic_read(&child->sk_omem_alloc), charge);
    sk_free_unlock_clone(child);
    settle();
    EXPECT_EQ(refcount_read(&filter->refcnt), 1u);
    // When the charge no longer fits, there is no child.
    int saved = net_core.optmem_max;
    // The child's charge would reach the limit, which must stay above it. The failed clone has to
    // drop the reference it took, so the count returns to 1 and the parent's charge is unchanged.
    net_core.optmem_max = charge;
    EXPECT_EQ(sk_clone_lock(sk, GFP_ATOMIC), nullptr);
    net_core.optmem_max = saved;
    settle();
    EXPECT_EQ(refcount_read(&filter->refcnt), 1u);
    EXPECT_EQ(omem(fd), charge);
}

// The result is reduced by the number of members, so 5 picks member 5 % 3 = 2 in a group of three.
unsigned pick_2(const void*, const bpf_insn*) { return 5; }

TEST_F(PacketFilterTest, fanout_program_modes_pick_the_member)
{
    auto join = [&](int fd, u16 id, u16 mode) {
        fanout_request r = {u32(mode) << 16 | id, 0};
        return setopt(fd, PACKET_OPT_FANOUT, &r, 4);
    };
    for (u16 mode : {u16(FANOUT_MODE_CLASSIC_BPF), u16(FANOUT_MODE_EBPF)}) {
        SCOPED_TRACE(mode);
        std::vector<int> m;
        for (int i = 0; i < 3; i++) {
            int fd = psock(SOCK_RAW, 0);
            ASSERT_EQ(bind_to(fd, P_IP), 0);
            // The mode is part of the id, which keeps the groups of the two rounds apart.
            ASSERT_EQ(join(fd, u16(20 + mode), mode), 0);
            m.push_back(fd);
        }
        // Counting drains the sockets, so each call reports only the frames received since the
        // last one.
        auto counts = [&]() {
            std::vector<size_t> c;
            for (int fd : m)
                c.push_back(drain(fd).size());
            return c;
        };
        // Without a program member 0 gets every frame.
        receive(eth(DEV_MAC, PEER_MAC, P_IP, 40));
        EXPECT_EQ(counts(), (std::vector<size_t>{1, 0, 0}));
        if (mode == FANOUT_MODE_CLASSIC_BPF) {
            bpf_fprog f = user_prog({S(0x06, 4)});
            EXPECT_EQ(setopt(m[0], PACKET_OPT_FANOUT_DATA, &f, 4), -EINVAL);
            bpf_fprog bad = user_prog({S(0x00, 4)});
            EXPECT_EQ(setopt(m[0], PACKET_OPT_FANOUT_DATA, &bad, sizeof(bad)), -EINVAL);
            // The bad program was written over the first one in user memory, so the good
            // instructions have to be put there again before the header is used.
            f = user_prog({S(0x06, 4)});
            ASSERT_EQ(setopt(m[0], PACKET_OPT_FANOUT_DATA, &f, sizeof(f)), 0);
        } else {
            bpf_prog* p = bpf_prog_alloc_native(BPF_PROG_TYPE_SOCKET_FILTER, pick_2);
            int pfd = bpf_prog_new_fd(p);
            u32 ufd = u32(pfd);
            EXPECT_EQ(setopt(m[0], PACKET_OPT_FANOUT_DATA, &ufd, 2), -EINVAL);
            ASSERT_EQ(setopt(m[0], PACKET_OPT_FANOUT_DATA, &ufd, 4), 0);
            // The group must hold the program by itself from here on, as the frames below are
            // steered after its descriptor is closed.
            close_fd(unsigned(pfd));
        }
        // 4 % 3 and 5 % 3.
        receive(eth(DEV_MAC, PEER_MAC, P_IP, 40));
        receive(eth(DEV_MAC, PEER_MAC, P_IP, 41));
        EXPECT_EQ(counts(), mode == FANOUT_MODE_CLASSIC_BPF ? (std::vector<size_t>{0, 2, 0})
                                                            : (std::vector<size_t>{0, 0, 2}));
        // A locked socket cannot set the group's program.
        ASSERT_EQ(sockopt_int(m[1], SO_LOCK_FILTER, 1), 0);
        bpf_fprog f = user_prog({S(0x06, 0)});
        // The same classic header is passed in both rounds. In the eBPF round it is not a
        // descriptor at all, and the answer is still -EPERM, so the lock decides before the value
        // is looked at.
        EXPECT_EQ(setopt(m[1], PACKET_OPT_FANOUT_DATA, &f, sizeof(f)), -EPERM);
        for (int fd : m)
            close(fd);
    }
}

}  // namespace
}  // namespace pkttest
