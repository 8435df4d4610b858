// The BPF corpus on the host: tests/user/bpf/corpus/corpus.c, built for the
// host's byte order, loaded through bpf() by the board programs' object
// loader (tests/user/lib/bpf_elf.c) as the board's corpus check loads its
// bpfeb build, and run by BPF_PROG_TEST_RUN in the interpreter. The
// programs that need what this kernel lacks are refused with the same
// messages; every network and map program gives the return values,
// packets, contexts and map contents the board's check expects.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <orvek/arch/pgtable.h>
#include <orvek/bpf_jit.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/sched.h>

#include "bpf_elf.h"
#include "real_maps.h"

namespace bpf_corpus_tests {
namespace {

using namespace bpf_test;
using orvek::bpf_attr;
using orvek::u16;
using orvek::u32;
using orvek::u64;

// User pages of these tests, clear of the other tests' pages: each
// command's buffers are placed here one after another.
constexpr unsigned long AREA = 0x50000000;
// One command's buffers must all fit in these pages. The verifier log of 1 << 16 bytes takes 16 of
// them, which leaves 80 for everything else a program load brings.
constexpr unsigned long AREA_PAGES = 96;

// A bump allocator over the mapped pages. corpus_sys makes a new one for each command, so
// placement starts again at AREA and overwrites what the last command left there.
struct area {
    unsigned long next = AREA;
    // Copies n bytes of host memory at p (or zeroes, for none) to the
    // area: their user address.
    unsigned long put(u64 p, size_t n)
    {
        // The buffer starts at the current mark, and the mark then moves up to a multiple of 8,
        // which keeps the next buffer aligned: 13 bytes take 16.
        unsigned long at = next;
        next += (n + 7) & ~size_t(7);
        // This records a failure but does not stop the copy below.
        EXPECT_LE(next, AREA + AREA_PAGES * 4096);
        // An empty buffer still gets a non-null address, and as the mark has not moved, the next
        // buffer shares it.
        if (!n)
            return at;
        // The vector starts zeroed, so a null p sends zeros.
        std::vector<unsigned char> buf(n);
        if (p)
            std::memcpy(buf.data(), reinterpret_cast<const void*>(static_cast<orvek::uintptr_t>(p)), n);
        put_bytes(at, buf.data(), n);
        return at;
    }
    static void back(unsigned long at, u64 p, size_t n)
    {
        if (p && n)
            get_bytes(at, reinterpret_cast<void*>(static_cast<orvek::uintptr_t>(p)), n);
    }
};

// The unused second parameter lets this serve as the callback of bpf_elf_close. Descriptors below
// zero are skipped, as refused programs have them.
void close_fd(int fd, void* = nullptr)
{
    if (fd >= 0)
        orvek::host_syscall(6, unsigned(fd));
}

// The value bytes an element command moves for the map.
u32 value_len(long fd)
{
    // The length is asked of the map because a per-CPU map moves one slot for each CPU, which
    // percpu_sum relies on. An fd without a map gives 0.
    orvek::bpf_map* m = real_map(fd);
    return m ? orvek::bpf_map_value_size(m) : 0;
}

// The loader's and the test's bpf(): every buffer a command names is moved
// to user memory, the command runs there, and what it writes comes back.
long corpus_sys(int cmd, bpf_attr* attr, unsigned int size, void*)
{
    // The pages are mapped once, into the page directory of the task current at the first call,
    // and stay mapped. The flag is set even if mapping fails, so that failure is reported once and
    // not retried.
    static bool mapped;
    if (!mapped) {
        constexpr orvek::pte_t USER_RW =
            orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;
        EXPECT_EQ(orvek::host_user_map(orvek::current->thread.page_dir, AREA, AREA_PAGES * 4096, USER_RW), 0);
        mapped = true;
    }
    area u;
    // Addresses are rewritten in this copy. The caller's record keeps its host pointers, which the
    // copying back and any later use of the record need.
    bpf_attr a = *attr;
    struct copy {
        unsigned long at;
        u64 host;
        size_t n;
    };
    std::vector<copy> out;
    // Moves one buffer and replaces its address in the copied record. A null field stays null, so
    // optional buffers remain absent. Output buffers are sent in as well: the whole length comes
    // back later, and bytes the command did not write must return as they were.
    auto in = [&](auto& field, size_t n, bool back) {
        if (!field)
            return;
        unsigned long at = u.put(field, n);
        // The host address has to be saved before the field is overwritten with the user one.
        if (back)
            out.push_back({at, field, n});
        field = at;
    };
    switch (cmd) {
    case orvek::BPF_BTF_LOAD:
        in(a.btf_load.btf, attr->btf_load.btf_size, false);
        in(a.btf_load.btf_log_buf, attr->btf_load.btf_log_size, true);
        break;
    case orvek::BPF_MAP_CREATE:
    case orvek::BPF_MAP_FREEZE:
        break;
    case orvek::BPF_MAP_LOOKUP_ELEM:
    case orvek::BPF_MAP_UPDATE_ELEM:
    case orvek::BPF_MAP_DELETE_ELEM:
    case orvek::BPF_MAP_LOOKUP_AND_DELETE_ELEM:
    case orvek::BPF_MAP_GET_NEXT_KEY: {
        // The record carries no key or value length, so both come from the map behind the
        // descriptor.
        orvek::bpf_map* m = real_map(attr->map_elem.map_fd);
        if (!m)
            return -EBADF;
        in(a.map_elem.key, m->key_size, false);
        // A delete moves just the key. An update sends its value one way, while the lookups bring
        // theirs back, so the caller's buffer must hold the full value_len bytes.
        if (cmd == orvek::BPF_MAP_GET_NEXT_KEY)
            in(a.map_elem.next_key, m->key_size, true);
        else if (cmd != orvek::BPF_MAP_DELETE_ELEM)
            in(a.map_elem.value, value_len(attr->map_elem.map_fd), cmd != orvek::BPF_MAP_UPDATE_ELEM);
        break;
    }
    case orvek::BPF_PROG_LOAD: {
        auto& p = a.prog_load;
        // The count is widened before multiplying so that the product is computed in size_t. The
        // three record arrays below take their record size from the command itself.
        in(p.insns, size_t(p.insn_cnt) * sizeof(orvek::bpf_insn), false);
        in(p.log_buf, p.log_size, true);
        in(p.func_info, size_t(p.func_info_cnt) * p.func_info_rec_size, false);
        in(p.line_info, size_t(p.line_info_cnt) * p.line_info_rec_size, false);
        in(p.core_relos, size_t(p.core_relo_cnt) * p.core_relo_rec_size, false);
        break;
    }
    case orvek::BPF_PROG_TEST_RUN: {
        auto& t = a.test;
        in(t.data_in, t.data_size_in, false);
        in(t.data_out, t.data_size_out, true);
        // The input context comes back too, because a syscall program's changes are made in it and
        // not in ctx_out.
        in(t.ctx_in, t.ctx_size_in, true);
        in(t.ctx_out, t.ctx_size_out, true);
        break;
    }
    case orvek::BPF_OBJ_GET_INFO_BY_FD:
        // Just the record itself is moved; an address held inside it would reach the command
        // unchanged.
        in(a.info.info, a.info.info_len, true);
        break;
    // A command without a case stops here, since its host pointers would mean nothing as user
    // addresses. A new command needs a case that moves each of its buffers.
    default:
        ADD_FAILURE() << "command " << cmd << " is not moved to user memory";
        return -EINVAL;
    }
    // Buffers are copied back whatever the result, because a refused load is judged by the log it
    // wrote.
    long r = bpf(cmd, a, size);
    for (const copy& c : out)
        area::back(c.at, c.host, c.n);
    // What the command writes into its own record.
    bpf_attr after;
    // bpf() placed the record at UBASE. Results are taken field by field: copying the whole record
    // would put user addresses over the caller's host pointers.
    get_bytes(UBASE, &after, sizeof(after));
    if (cmd == orvek::BPF_PROG_TEST_RUN) {
        attr->test.retval = after.test.retval;
        attr->test.duration = after.test.duration;
        attr->test.data_size_out = after.test.data_size_out;
        attr->test.ctx_size_out = after.test.ctx_size_out;
    } else if (cmd == orvek::BPF_PROG_LOAD) {
        attr->prog_load.log_true_size = after.prog_load.log_true_size;
    } else if (cmd == orvek::BPF_OBJ_GET_INFO_BY_FD) {
        attr->info.info_len = after.info.info_len;
    }
    return r;
}

// The programs that need what this kernel lacks, and what the verifier
// says of each (as on the board).
struct refusal {
    // The name must match a program in the object exactly, while the message is looked for
    // anywhere in the verifier log.
    const char* name;
    const char* message;
};
const refusal refused[] = {
    {"print_len", "unknown func bpf_trace_printk#6"},
    {"cast_tcp", "invalid return type 8 of func bpf_skc_to_tcp_sock#137"},
    // The interpreter takes no callbacks (or, without a body, bpf_loop is
    // not there at all).
    {"use_loop", "callbacks are not allowed in non-JITed programs"},
};

// What one test run gave back. The output has room for 512 bytes, well over the longest frame used
// here, which is 34 + 8 + 120 = 162 bytes. A context handed to test_run must fit in the 256 bytes
// of ctx_out.
struct run {
    long err = 0;
    u32 retval = 0;
    u32 size_out = 0;
    std::vector<unsigned char> out = std::vector<unsigned char>(512);
    std::vector<unsigned char> ctx_out = std::vector<unsigned char>(256);
};

// Sixteen bytes without padding, which matters because programs receive it raw, as a context or as
// packet data, and the ring buffer test expects records of exactly this length.
struct args {
    u32 key;
    u32 n;
    u64 val;
};

// An Ethernet IPv4 UDP frame of the given payload size to the port (the
// board check's frame).
std::vector<unsigned char> udp_frame(u16 dport, unsigned payload)
{
    static const unsigned char head[34] = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x00, 0x45, 0, 0,
                                           0,    0, 1, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    // 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP come before the payload. For a payload of 16
    // the frame is 58 bytes, the IP total length 44 and the UDP length 24.
    unsigned len = 34 + 8 + payload;
    std::vector<unsigned char> f(head, head + 34);
    f.resize(len);
    // Lengths and ports are stored high byte first, as the network has them. Both checksums stay
    // zero.
    f[16] = (unsigned char)((len - 14) >> 8);
    f[17] = (unsigned char)(len - 14);
    f[34] = 0x30;
    f[35] = 0x39;  // 12345
    f[36] = (unsigned char)(dport >> 8);
    f[37] = (unsigned char)dport;
    f[38] = (unsigned char)((payload + 8) >> 8);
    f[39] = (unsigned char)(payload + 8);
    // A varying payload (1, 8, 15 and so on) makes a shifted or damaged byte show up in the
    // comparison.
    for (unsigned i = 0; i < payload; i++)
        f[42 + i] = (unsigned char)(i * 7 + 1);
    return f;
}

// This swaps unconditionally, so it yields network order on a little-endian host: 0x0a010000
// becomes 0x0000010a, stored as the bytes 0a 01 00 00.
u32 be32(u32 v) { return __builtin_bswap32(v); }

// The object is opened and loaded once for the whole suite, so the tests share its maps and what
// they write stays. They avoid disturbing each other by using different maps or different slots of
// counts.
class Corpus : public ::testing::Test {
protected:
    static bpf_elf_obj obj;
    static std::string load_errors;
    static char log_buf[1 << 16];
    static int saved_jit;

    static void SetUpTestSuite()
    {
        saved_jit = orvek::bpf_jit_enable;
        // The JIT knob is sampled when a program is allocated, so it has to be off before the
        // first load. The expected refusal of use_loop also depends on the programs not being
        // jited.
        orvek::bpf_jit_enable = 0;
        // The steps run in this order and stop at the first failure, whose text is then kept for
        // SetUp to report.
        if (bpf_elf_open_file(&obj, ORVEK_BPF_CORPUS_OBJ) != 0 || bpf_elf_load_btf(&obj, corpus_sys, nullptr) != 0 ||
            bpf_elf_create_maps(&obj, corpus_sys, nullptr) != 0 || bpf_elf_relocate(&obj) != 0) {
            load_errors = obj.err;
            return;
        }
        for (unsigned i = 0; i < obj.nr_progs; i++) {
            bpf_elf_prog* p = &obj.progs[i];
            // Cleared for each program: corpus_sys copies the buffer in and out, so a load that
            // fails without logging would otherwise show the previous program's text.
            log_buf[0] = 0;
            int r = bpf_elf_load_prog(&obj, p, corpus_sys, nullptr, log_buf, sizeof log_buf, 1);
            const refusal* want = nullptr;
            for (const refusal& x : refused)
                if (std::strcmp(x.name, p->name) == 0)
                    want = &x;
            std::string log = log_buf;
            if (want) {
                // For use_loop either of two messages counts as the right refusal, depending on
                // whether the kernel has bpf_loop.
                bool loop_missing = std::strcmp(p->name, "use_loop") == 0 &&
                                    log.find("misconfigured func bpf_loop#181") != std::string::npos;
                // A listed program is an error if it loads, or if it is refused for some other
                // reason. The last 300 characters of the log are kept, as the verifier's complaint
                // stands at its end; the size test keeps the unsigned subtraction from wrapping on
                // a short log.
                if (r == 0 || (log.find(want->message) == std::string::npos && !loop_missing))
                    load_errors += std::string(p->name) + ": loaded " + std::to_string(r == 0) + ", log ends: " +
                                   log.substr(log.size() > 300 ? log.size() - 300 : 0) + "\n";
            } else if (r != 0) {
                load_errors += std::string(p->name) + ": " + obj.err + "; log ends: " +
                               log.substr(log.size() > 300 ? log.size() - 300 : 0) + "\n";
            }
        }
    }
    static void TearDownTestSuite()
    {
        bpf_elf_close(&obj, close_fd, nullptr);
        // Sleepable programs go after a tasks-trace grace period, and the
        // maps they hold with them.
        for (int i = 0; i < 2; i++) {
            // Each round waits for the callbacks first and then runs the work they queued. The
            // second round takes up callbacks which that work may have registered in turn.
            orvek::rcu_barrier_tasks_trace();
            orvek::rcu_barrier();
            wq_boot::run_queued_work();
        }
        orvek::bpf_jit_enable = saved_jit;
    }

    // A setup failure cannot stop the tests from there, so each test checks the collected text
    // first and fails with it before touching a descriptor.
    void SetUp() override { ASSERT_EQ(load_errors, ""); }

    static int prog_fd(const char* name)
    {
        // An unknown name gives -1, which looks the same as a refused program.
        bpf_elf_prog* p = bpf_elf_find_prog(&obj, name);
        return p ? p->fd : -1;
    }
    static int map_fd(const char* name)
    {
        bpf_elf_map* m = bpf_elf_find_map(&obj, name);
        return m ? m->fd : -1;
    }

    // Runs one element command with host pointers. The key may be null, as for the queue and the
    // stack, and the value buffer must be as large as the map's value.
    static long elem(int cmd, int fd, const void* key, void* value, u64 flags = 0)
    {
        bpf_attr a{};
        a.map_elem.map_fd = unsigned(fd);
        a.map_elem.key = reinterpret_cast<orvek::uintptr_t>(key);
        a.map_elem.value = reinterpret_cast<orvek::uintptr_t>(value);
        a.map_elem.flags = flags;
        return corpus_sys(cmd, &a, sizeof a, nullptr);
    }

    static u32 count_of(u32 slot)
    {
        // A failed lookup is not reported and reads as 0.
        u32 v = 0;
        elem(orvek::BPF_MAP_LOOKUP_ELEM, map_fd("counts"), &slot, &v);
        return v;
    }

    // The first 8 bytes of the value, or ~0 when the key is not there.
    static u64 u64_at(const char* map, u32 key)
    {
        // The buffer has to hold the whole value of the largest map read this way, although just
        // the first 8 bytes are used. A stored value of all ones would look like a missing key.
        unsigned char v[512] = {};
        if (elem(orvek::BPF_MAP_LOOKUP_ELEM, map_fd(map), &key, v) != 0)
            return ~0ull;
        u64 x;
        std::memcpy(&x, v, 8);
        return x;
    }

    // The sum over the CPUs of a per-CPU map's 8-byte value, or ~0.
    static u64 percpu_sum(const char* map, u32 key)
    {
        // One slot for each CPU, for up to 64. Slots past the last CPU stay zero, so adding all of
        // them does no harm.
        u64 v[64] = {};
        if (elem(orvek::BPF_MAP_LOOKUP_ELEM, map_fd(map), &key, v) != 0)
            return ~0ull;
        u64 sum = 0;
        for (u64 x : v)
            sum += x;
        return sum;
    }

    static run test_run(const char* name, const void* data, unsigned size, const void* ctx, unsigned ctx_size)
    {
        run r;
        bpf_elf_prog* p = bpf_elf_find_prog(&obj, name);
        EXPECT_NE(p, nullptr) << name;
        bpf_attr a{};
        // A missing program gets an invalid descriptor, so the run fails instead of using
        // descriptor 0.
        a.test.prog_fd = p ? unsigned(p->fd) : ~0u;
        if (data) {
            a.test.data_in = reinterpret_cast<orvek::uintptr_t>(data);
            a.test.data_size_in = size;
            a.test.data_out = reinterpret_cast<orvek::uintptr_t>(r.out.data());
            a.test.data_size_out = u32(r.out.size());
        }
        // Declared outside the branch because the command reads and writes it after the branch
        // ends. The copy also keeps the caller's const context unchanged.
        std::vector<unsigned char> ctx_copy;
        if (ctx) {
            // The run writes a syscall program's context back in place.
            ctx_copy.assign(static_cast<const unsigned char*>(ctx), static_cast<const unsigned char*>(ctx) + ctx_size);
            a.test.ctx_in = reinterpret_cast<orvek::uintptr_t>(ctx_copy.data());
            a.test.ctx_size_in = ctx_size;
            // Other program types return their context in a separate buffer.
            if (p && p->prog_type != orvek::BPF_PROG_TYPE_SYSCALL) {
                a.test.ctx_out = reinterpret_cast<orvek::uintptr_t>(r.ctx_out.data());
                a.test.ctx_size_out = ctx_size;
            }
        }
        r.err = corpus_sys(orvek::BPF_PROG_TEST_RUN, &a, sizeof a, nullptr);
        // corpus_sys has written the results into the record by now, data_size_out having gone in
        // as the room available and come back as the length produced.
        r.retval = a.test.retval;
        r.size_out = a.test.data_size_out;
        EXPECT_EQ(r.err, 0) << name;
        return r;
    }
    static run run_args(const char* name, u32 key, u32 n, u64 val)
    {
        // Here the arguments are the program's context; run_packet below hands the same 16 bytes
        // over as packet data.
        args a = {key, n, val};
        return test_run(name, nullptr, 0, &a, sizeof a);
    }
    static run run_packet(const char* name, u32 key, u32 n, u64 val)
    {
        args a = {key, n, val};
        return test_run(name, &a, sizeof a, nullptr, 0);
    }
};

bpf_elf_obj Corpus::obj;
std::string Corpus::load_errors;
char Corpus::log_buf[1 << 16];
int Corpus::saved_jit;

TEST_F(Corpus, EveryProgramLoadsButTheRefusedOnes)
{
    for (const refusal& x : refused)
        EXPECT_LT(prog_fd(x.name), 0) << x.name;
    unsigned loaded = 0;
    for (unsigned i = 0; i < obj.nr_progs; i++)
        loaded += obj.progs[i].fd >= 0;
    // This catches a stale name in the table: prog_fd gives -1 for it as well, but the sum would
    // then exceed the number of programs.
    EXPECT_EQ(loaded + std::size(refused), obj.nr_progs);
}

TEST_F(Corpus, XdpVerdictsTheSwappedFrameAndTheRedirect)
{
    // Port 9004 passes here because the device map is still empty, so these runs must come before
    // the update below.
    static const struct {
        u16 port;
        u32 verdict;
    } xdp[] = {{9000, orvek::XDP_PASS},
               {9001, orvek::XDP_DROP},
               {9002, orvek::XDP_ABORTED},
               {9003, orvek::XDP_TX},
               {9004, orvek::XDP_PASS}};
    for (const auto& c : xdp) {
        std::vector<unsigned char> f = udp_frame(c.port, 16);
        run r = test_run("xdp_ports", f.data(), unsigned(f.size()), nullptr, 0);
        EXPECT_EQ(r.retval, c.verdict) << c.port;
        EXPECT_EQ(r.size_out, f.size()) << c.port;
        std::vector<unsigned char> want = f;
        // The sent-back frame has its MAC addresses, IP addresses and ports exchanged. The copies
        // read from f, not from want, so one half cannot overwrite the other before it is read.
        if (c.port == 9003) {
            std::copy(f.begin() + 6, f.begin() + 12, want.begin());
            std::copy(f.begin(), f.begin() + 6, want.begin() + 6);
            std::copy(f.begin() + 30, f.begin() + 34, want.begin() + 26);
            std::copy(f.begin() + 26, f.begin() + 30, want.begin() + 30);
            std::copy(f.begin() + 36, f.begin() + 38, want.begin() + 34);
            std::copy(f.begin() + 34, f.begin() + 36, want.begin() + 36);
        }
        EXPECT_TRUE(std::equal(want.begin(), want.end(), r.out.begin())) << c.port;
    }
    // With lo in the device map the redirect is taken.
    u32 zero = 0, lo = u32(orvek::init_net.loopback_dev->ifindex);
    ASSERT_EQ(elem(orvek::BPF_MAP_UPDATE_ELEM, map_fd("tx_ports"), &zero, &lo), 0);
    std::vector<unsigned char> f = udp_frame(9004, 16);
    EXPECT_EQ(test_run("xdp_ports", f.data(), unsigned(f.size()), nullptr, 0).retval, orvek::XDP_REDIRECT);
    // Slots 2 to 6 count by verdict. Two frames passed: port 9000 and the first one to port 9004,
    // whose second frame is the redirect.
    EXPECT_EQ(count_of(2 + orvek::XDP_DROP), 1u);
    EXPECT_EQ(count_of(2 + orvek::XDP_PASS), 2u);
    EXPECT_EQ(count_of(2 + orvek::XDP_TX), 1u);
    EXPECT_EQ(count_of(2 + orvek::XDP_REDIRECT), 1u);
    EXPECT_EQ(count_of(2 + orvek::XDP_ABORTED), 1u);
}

TEST_F(Corpus, TcxDropsOnePortAndMarksEveryPacket)
{
    for (u16 port : {u16(9100), u16(9101), u16(53)}) {
        std::vector<unsigned char> f = udp_frame(port, 24);
        orvek::__sk_buff ctx{};
        run r = test_run("tcx_ports", f.data(), unsigned(f.size()), &ctx, sizeof ctx);
        orvek::__sk_buff out;
        std::memcpy(&out, r.ctx_out.data(), sizeof out);
        // The dropped port gives 2; the others give -1, which hands the packet on to the next
        // program.
        EXPECT_EQ(r.retval, port == 9101 ? 2u : u32(-1)) << port;
        EXPECT_EQ(out.mark, port);
    }
    // Slot 7 counted all three packets and slot 8 the dropped one. Both lie just past the slots of
    // the XDP verdicts.
    EXPECT_EQ(count_of(7), 3u);
    EXPECT_EQ(count_of(8), 1u);
}

TEST_F(Corpus, FlowDissectorKeysOfAUdpPacket)
{
    std::vector<unsigned char> f = udp_frame(4242, 8);
    run r = test_run("flow_ports", f.data(), unsigned(f.size()), nullptr, 0);
    // The flow keys come back in place of the packet, read here as 16-bit words: the network
    // header at 14, the transport header at 34, then the protocol. Word 6 is byte 12, where the
    // ports start, and the IPv4 addresses follow at byte 16.
    u16 keys[28];
    std::memcpy(keys, r.out.data(), sizeof keys);
    EXPECT_EQ(r.retval, 0u);
    EXPECT_EQ(keys[0], 14);
    EXPECT_EQ(keys[1], 34);
    EXPECT_EQ(keys[2], 0x0800);
    // The ports as the packet has them (network order): 12345 and 4242.
    EXPECT_EQ(std::memcmp(&keys[6], f.data() + 34, 4), 0);
    EXPECT_EQ(f[36] << 8 | f[37], 4242);
    EXPECT_EQ(std::memcmp(r.out.data() + 16, f.data() + 26, 8), 0);
}

TEST_F(Corpus, SocketFilterKeepsShortAndDropsLong)
{
    std::vector<unsigned char> s = udp_frame(7000, 20), l = udp_frame(7000, 120);
    // The frames are 62 and 162 bytes long. A socket filter returns how many bytes to keep, so all
    // ones keeps the whole packet and 0 drops it.
    EXPECT_EQ(test_run("sock_short", s.data(), unsigned(s.size()), nullptr, 0).retval, 0xffffffffu);
    EXPECT_EQ(test_run("sock_short", l.data(), unsigned(l.size()), nullptr, 0).retval, 0u);
}

TEST_F(Corpus, SocketLookupDropsTheSteeredPortWithNoSocket)
{
    orvek::sk_lookup_md lk{};
    lk.family = 2;     // AF_INET
    lk.protocol = 17;  // UDP
    lk.remote_ip4 = be32(0x7f000001);
    lk.local_ip4 = be32(0x7f000001);
    // The local port is in host order, unlike the addresses above.
    lk.local_port = 9201;
    EXPECT_EQ(test_run("sk_steer", nullptr, 0, &lk, sizeof lk).retval, 0u);
    lk.local_port = 9202;
    EXPECT_EQ(test_run("sk_steer", nullptr, 0, &lk, sizeof lk).retval, 1u);
}

TEST_F(Corpus, HashMapValuesAndADeletedKey)
{
    // The stored result is three times the value plus one. For k = 1 that is 0x300000000 + 34, and
    // the return value is its low 32 bits, 34.
    for (u32 k = 1; k <= 5; k++)
        EXPECT_EQ(run_args("use_hash", k, 0, 0x100000000ull * k + k * 11).retval, k * 33 + 1) << k;
    // With a value of 0 the same sum leaves 1 under key 2.
    run_args("use_hash", 2, 0, 0);  // deletes 3
    EXPECT_EQ(u64_at("hash", 1), 0x300000000ull + 34);
    EXPECT_EQ(u64_at("hash", 3), ~0ull);
    EXPECT_EQ(u64_at("hash", 2), 1u);
    EXPECT_EQ(u64_at("hash", 5), 0xf00000000ull + 166);
}

TEST_F(Corpus, LruKeepsTheNewestKeys)
{
    // Keys 100 to 139 are written in turn, the key 100 + i holding the start value xor i. Key 131
    // therefore holds 0xabc0 ^ 31 = 0xabdf, while the oldest key, 100, has been pushed out.
    EXPECT_EQ(run_args("use_lru", 100, 40, 0xabc0).retval, 32u);
    EXPECT_EQ(u64_at("lru", 131), 0xabc0u ^ 31);
    EXPECT_EQ(u64_at("lru", 100), ~0ull);
}

TEST_F(Corpus, LpmFindsTheLongestPrefix)
{
    // An LPM key is the prefix length in host order followed by the address in network order.
    struct {
        u32 plen;
        u32 addr;
    } k8 = {8, be32(0x0a000000)}, k16 = {16, be32(0x0a010000)};
    u64 v8 = 8, v16 = 16;
    ASSERT_EQ(elem(orvek::BPF_MAP_UPDATE_ELEM, map_fd("lpm"), &k8, &v8), 0);
    ASSERT_EQ(elem(orvek::BPF_MAP_UPDATE_ELEM, map_fd("lpm"), &k16, &v16), 0);
    static const struct {
        u32 addr;
        // Each stored value equals its prefix length, so the result names the match. 0x0a010203
        // fits both prefixes and must give 16, 0x0a020304 fits just the shorter one, and
        // 0x0b000001 fits neither.
        u32 want;
    } cases[] = {{0x0a010203, 16}, {0x0a020304, 8}, {0x0b000001, u32(-1)}, {0x0a01ffff, 16}};
    for (const auto& c : cases)
        EXPECT_EQ(run_packet("use_lpm", be32(c.addr), 0, 0).retval, c.want) << std::hex << c.addr;
}

TEST_F(Corpus, ArrayValuesAddedByTheProgram)
{
    run r;
    // Twelve keys fall on eight slots, so keys 1 and 9 both add to slot 1, while slot 7 gets a
    // single value. The last run, key 11, returns the low half of slot 3: 3 + 11 = 14.
    for (u32 k = 0; k < 12; k++)
        r = run_args("use_array", k, 0, 0x1000000000ull + k);
    EXPECT_EQ(u64_at("array", 1), 0x2000000000ull + 1 + 9);
    EXPECT_EQ(u64_at("array", 7), 0x1000000007ull);
    EXPECT_EQ(r.retval, u32(0x2000000000ull + 3 + 11));
}

TEST_F(Corpus, PerCpuValuesSumUp)
{
    for (u32 k = 0; k < 6; k++)
        run_args("use_percpu", k, 0, 5 + k);
    // Array slots repeat after four keys, so slot 0 holds the values of keys 0 and 4, 5 and 9. The
    // hash keeps each key apart with its value shifted left by 4; key 9 was not written.
    EXPECT_EQ(percpu_sum("pcpu_array", 0), 5u + 9);
    EXPECT_EQ(percpu_sum("pcpu_hash", 5), 10u << 4);
    EXPECT_EQ(percpu_sum("pcpu_hash", 9), ~0ull);
}

TEST_F(Corpus, RingBufferRecordsInTheMappedRing)
{
    run_args("use_ring", 7, 8, 0x1122334455667788ull);
    run_args("use_ring", 9, 10, 42);
    orvek::bpf_map* ring = real_map(map_fd("ring"));
    ASSERT_NE(ring, nullptr);
    // The consumer and producer pages, then the data twice over.
    UserMapping um(4, 0, false);
    ASSERT_EQ(ring->ops->map_mmap(ring, &um.vma), 0);
    // page_at turns a user address into a host pointer, so the ring is read through its mapping as
    // a user program would see it.
    auto word = [&](unsigned long off) {
        u32 w;
        std::memcpy(&w, um.page_at(UserMapping::UADDR + off), 4);
        return w;
    };
    u32 cons = word(0), prod = word(4096);
    EXPECT_EQ(cons, 0u);
    // Each record takes an 8-byte header and 16 bytes of data, so two records put the producer at
    // 48.
    EXPECT_EQ(prod, 2u * (8 + 16));
    std::vector<args> recs;
    for (u32 at = cons; at < prod;) {
        // The two top bits of the length word are the busy and discard flags and have to be masked
        // off. The position grows without limit, so it is reduced to an offset within the one data
        // page.
        u32 len = word(2 * 4096 + (at & 4095)) & 0x3fffffff;
        EXPECT_EQ(len, 16u);
        args rec;
        // Copied byte by byte because each address is looked up on its own, so a record may run
        // from one page into the next.
        for (unsigned i = 0; i < sizeof rec; i++)
            reinterpret_cast<unsigned char*>(&rec)[i] = *um.page_at(UserMapping::UADDR + 2 * 4096 + (at & 4095) + 8 + i);
        recs.push_back(rec);
        // Records start at multiples of 8, here at 0 and 24. Each step is at least 8, so the loop
        // ends even when a length is wrong.
        at += (8 + len + 7) & ~7u;
    }
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].key, 7u);
    EXPECT_EQ(recs[0].n, 8u);
    EXPECT_EQ(recs[0].val, 0x1122334455667788ull);
    EXPECT_EQ(recs[1].key, 9u);
    EXPECT_EQ(recs[1].n, 10u);
    EXPECT_EQ(recs[1].val, 42u);
}

TEST_F(Corpus, QueueAndStackOrder)
{
    // The values 100, 101 and 102 go into both maps and one is taken from each: the queue gives
    // the oldest, 100, and the stack the newest, 102. That leaves 101 next in line in both.
    EXPECT_EQ(run_packet("use_queue_stack", 0, 0, 100).retval, 100u + 102);
    u64 q = 0, s = 0;
    EXPECT_EQ(elem(orvek::BPF_MAP_LOOKUP_ELEM, map_fd("queue"), nullptr, &q), 0);
    EXPECT_EQ(elem(orvek::BPF_MAP_LOOKUP_ELEM, map_fd("stack"), nullptr, &s), 0);
    EXPECT_EQ(q, 101u);
    EXPECT_EQ(s, 101u);
}

TEST_F(Corpus, CounterUnderTheSpinLock)
{
    run r;
    // Each run returns the running total, so the last one gives 1000 + 2000 + 3000 + 4000.
    for (u64 v = 1; v <= 4; v++)
        r = run_args("use_lock", 0, 0, v * 1000);
    EXPECT_EQ(r.retval, 10000u);
}

}  // namespace
}  // namespace bpf_corpus_tests
