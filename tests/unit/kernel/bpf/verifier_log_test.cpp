// The verifier's level-2 log through bpf(): the precision backtracking
// lines of whole walks (copies, spills, a static callee, registers linked
// at a jump, none for a loader without CAP_BPF) with the "P" marks of the
// states printed after them, and the logs of the clang log corpus
// (tests/user/bpf/log_corpus.c, loaded by the board programs' object
// loader) against the recorded text the board's log must equal as well
// (tests/fixtures/bpf_log/), with the true size of a log that does not fit.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <orvek/arch/pgtable.h>
#include <orvek/bpf_jit.h>
#include <orvek/capability_abi.h>
#include <orvek/errno.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/sched.h>

#include "bpf_elf.h"
#include "bpf_support.h"
#include "lib/workqueue_boot.h"

namespace bpf_verifier_log_tests {
namespace {

using namespace bpf_test;
using orvek::bpf_attr;
using orvek::bpf_insn;
using orvek::u32;

// User pages of these tests: the instructions, then the log.
constexpr unsigned long LOG_BASE = 0x40000000;  // clear of the mapping tests' pages
constexpr unsigned long LOG_PAGES = 64;
constexpr unsigned long INSNS_AT = LOG_BASE;
constexpr unsigned long LOG_AT = LOG_BASE + 32 * 4096;
constexpr u32 LOG_MAX = 32 * 4096;

bpf_insn I(orvek::u8 code, orvek::u8 dst = 0, orvek::u8 src = 0, short off = 0, int imm = 0)
{
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    return i;
}

struct load_result {
    long fd;
    std::string log;
    u32 true_size;
};

// One BPF_PROG_LOAD of insns (a socket filter unless the record says
// otherwise), with a log of size bytes at the level given; the log read
// back up to its first zero byte.
load_result load_raw(bpf_attr attr, const bpf_insn* insns, u32 cnt, u32 level, u32 size)
{
    static bool mapped;
    if (!mapped) {
        constexpr orvek::pte_t USER_RW =
            orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;
        EXPECT_EQ(orvek::host_user_map(orvek::current->thread.page_dir, LOG_BASE, LOG_PAGES * 4096, USER_RW), 0);
        mapped = true;
    }
    put_bytes(INSNS_AT, insns, cnt * sizeof(bpf_insn));
    std::vector<char> zero(LOG_MAX);
    put_bytes(LOG_AT, zero.data(), zero.size());
    attr.prog_load.insns = INSNS_AT;
    attr.prog_load.insn_cnt = cnt;
    attr.prog_load.log_level = level;
    attr.prog_load.log_buf = size ? LOG_AT : 0;
    attr.prog_load.log_size = size;
    attr.prog_load.log_true_size = 0;
    int saved_jit = orvek::bpf_jit_enable;
    orvek::bpf_jit_enable = 0;
    load_result r{};
    r.fd = bpf(orvek::BPF_PROG_LOAD, attr);
    orvek::bpf_jit_enable = saved_jit;
    std::vector<char> text(LOG_MAX + 1);
    get_bytes(LOG_AT, text.data(), LOG_MAX);
    r.log = text.data();
    bpf_attr back{};
    get_bytes(UBASE, &back, sizeof(back));
    r.true_size = back.prog_load.log_true_size;
    return r;
}

// A socket filter.
load_result load(const std::vector<bpf_insn>& p)
{
    bpf_attr attr{};
    attr.prog_load.prog_type = orvek::BPF_PROG_TYPE_SOCKET_FILTER;
    return load_raw(attr, p.data(), u32(p.size()), orvek::BPF_LOG_LEVEL2, LOG_MAX);
}

void close_fd(long fd)
{
    if (fd >= 0)
        orvek::host_syscall(6, unsigned(fd));
}

// The lines of text that begin with prefix, in order.
std::string lines_with(const std::string& text, const std::string& prefix)
{
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            out += line + "\n";
    return out;
}

// The line of text that begins with prefix, or "".
std::string line_of(const std::string& text, const std::string& prefix)
{
    std::string all = lines_with(text, prefix);
    return all.substr(0, all.find('\n'));
}

struct VerifierLog : ::testing::Test {
    int saved_unpriv = orvek::sysctl_unprivileged_bpf_disabled;
    void SetUp() override { orvek::sysctl_unprivileged_bpf_disabled = 0; }
    void TearDown() override
    {
        // Sleepable programs are freed after a tasks-trace grace period.
        for (int i = 0; i < 2; i++) {
            orvek::rcu_barrier_tasks_trace();
            orvek::rcu_barrier();
            wq_boot::run_queued_work();
        }
        orvek::sysctl_unprivileged_bpf_disabled = saved_unpriv;
    }
};

constexpr orvek::u8 ALU64 = orvek::BPF_ALU64;
constexpr orvek::u8 JMP = orvek::BPF_JMP;

bpf_insn mov_k(orvek::u8 d, int k) { return I(ALU64 | orvek::BPF_MOV | orvek::BPF_K, d, 0, 0, k); }
bpf_insn mov_x(orvek::u8 d, orvek::u8 s) { return I(ALU64 | orvek::BPF_MOV | orvek::BPF_X, d, s); }
bpf_insn add_x(orvek::u8 d, orvek::u8 s) { return I(ALU64 | orvek::BPF_ADD | orvek::BPF_X, d, s); }
bpf_insn and_k(orvek::u8 d, int k) { return I(ALU64 | orvek::BPF_AND | orvek::BPF_K, d, 0, 0, k); }
bpf_insn jgt_k(orvek::u8 d, int k, short off) { return I(JMP | orvek::BPF_JGT | orvek::BPF_K, d, 0, off, k); }
bpf_insn jgt_x(orvek::u8 d, orvek::u8 s, short off) { return I(JMP | orvek::BPF_JGT | orvek::BPF_X, d, s, off); }
bpf_insn random_r0() { return I(JMP | orvek::BPF_CALL, 0, 0, 0, orvek::BPF_FUNC_get_prandom_u32); }
bpf_insn exit_insn() { return I(JMP | orvek::BPF_EXIT); }

TEST_F(VerifierLog, PrecisionThroughCopiesAndArithmetic)
{
    // r1 = 5, r2 = r1, r3 = 3, r2 += r3: the jump on r2 is decided (8 > 7),
    // so r2 is made precise, and through it r3 and r1 back to their
    // constants, all in the first state.
    load_result r = load({mov_k(1, 5), mov_x(2, 1), mov_k(3, 3), add_x(2, 3), jgt_k(2, 7, 1), mov_k(0, 1),
                          mov_k(0, 0), exit_insn()});
    ASSERT_GE(r.fd, 0) << r.log;
    close_fd(r.fd);
    EXPECT_EQ(lines_with(r.log, "mark_precise: "), "mark_precise: frame0: last_idx 4 first_idx 0 subseq_idx -1 \n"
                                                   "mark_precise: frame0: regs=r2 stack= before 3: (0f) r2 += r3\n"
                                                   "mark_precise: frame0: regs=r2,r3 stack= before 2: (b7) r3 = 3\n"
                                                   "mark_precise: frame0: regs=r2 stack= before 1: (bf) r2 = r1\n"
                                                   "mark_precise: frame0: regs=r1 stack= before 0: (b7) r1 = 5\n")
        << r.log;
    // Only checkpoints are marked, not the state being walked; the branch
    // not taken is never walked.
    EXPECT_EQ(line_of(r.log, "4: R2"), "4: R2_w=8") << r.log;
    EXPECT_EQ(r.log.find("5: (b7) r0 = 1"), std::string::npos) << r.log;
}

TEST_F(VerifierLog, PrecisionThroughASpilledSlot)
{
    // A bound spilled to fp-8 and filled into r2 decides the jump on r0
    // (at most 15, never above 20). The jump asks for its destination,
    // then for its source: r0 ends at the helper call that set it; r2
    // moves to the slot at the fill and from the slot to r1 at the spill.
    const short off = -8;
    load_result r = load({mov_k(1, 20), I(orvek::BPF_STX | orvek::BPF_MEM | orvek::BPF_DW, 10, 1, off),
                          random_r0(), and_k(0, 15),
                          I(orvek::BPF_LDX | orvek::BPF_MEM | orvek::BPF_DW, 2, 10, off), jgt_x(0, 2, 1),
                          exit_insn(), mov_k(0, 7), exit_insn()});
    ASSERT_GE(r.fd, 0) << r.log;
    close_fd(r.fd);
    EXPECT_EQ(lines_with(r.log, "mark_precise: "),
              "mark_precise: frame0: last_idx 5 first_idx 0 subseq_idx -1 \n"
              "mark_precise: frame0: regs=r0 stack= before 4: (79) r2 = *(u64 *)(r10 -8)\n"
              "mark_precise: frame0: regs=r0 stack= before 3: (57) r0 &= 15\n"
              "mark_precise: frame0: regs=r0 stack= before 2: (85) call bpf_get_prandom_u32#7\n"
              "mark_precise: frame0: last_idx 5 first_idx 0 subseq_idx -1 \n"
              "mark_precise: frame0: regs=r2 stack= before 4: (79) r2 = *(u64 *)(r10 -8)\n"
              "mark_precise: frame0: regs= stack=-8 before 3: (57) r0 &= 15\n"
              "mark_precise: frame0: regs= stack=-8 before 2: (85) call bpf_get_prandom_u32#7\n"
              "mark_precise: frame0: regs= stack=-8 before 1: (7b) *(u64 *)(r10 -8) = r1\n"
              "mark_precise: frame0: regs=r1 stack= before 0: (b7) r1 = 20\n")
        << r.log;
}

TEST_F(VerifierLog, PrecisionMarksTheCheckpoints)
{
    // The copies program with a checkpoint at every prune point: the walk
    // from the decided jump reaches the checkpoint taken at the jump
    // itself, marks r2 there ("P" in the state printed) and goes on in it.
    std::vector<bpf_insn> p = {mov_k(1, 5), mov_x(2, 1), mov_k(3, 3), add_x(2, 3), jgt_k(2, 7, 1), mov_k(0, 1),
                               mov_k(0, 0), exit_insn()};
    bpf_attr attr{};
    attr.prog_load.prog_type = orvek::BPF_PROG_TYPE_SOCKET_FILTER;
    attr.prog_load.prog_flags = orvek::BPF_F_TEST_STATE_FREQ;
    load_result r = load_raw(attr, p.data(), u32(p.size()), orvek::BPF_LOG_LEVEL2, LOG_MAX);
    ASSERT_GE(r.fd, 0) << r.log;
    close_fd(r.fd);
    EXPECT_EQ(lines_with(r.log, "mark_precise: "),
              "mark_precise: frame0: last_idx 4 first_idx 4 subseq_idx -1 \n"
              "mark_precise: frame0: parent state regs=r2 stack=:  R1_w=5 R2_rw=P8 R3_w=3 R10=fp0\n"
              "mark_precise: frame0: last_idx 3 first_idx 0 subseq_idx 4 \n"
              "mark_precise: frame0: regs=r2 stack= before 3: (0f) r2 += r3\n"
              "mark_precise: frame0: regs=r2,r3 stack= before 2: (b7) r3 = 3\n"
              "mark_precise: frame0: regs=r2 stack= before 1: (bf) r2 = r1\n"
              "mark_precise: frame0: regs=r1 stack= before 0: (b7) r1 = 5\n")
        << r.log;
}

TEST_F(VerifierLog, PrecisionFollowsTheReturnValueIntoAStaticCallee)
{
    // main: r1 = 7; call the subprogram; the jump on its r0 is decided.
    // subprogram: r0 = r1 + 1. r0 is followed into the callee's exit, to
    // its argument r1 and back to the caller's constant.
    load_result r = load({mov_k(1, 7), I(JMP | orvek::BPF_CALL, 0, 1, 0, 3), jgt_k(0, 100, 0), mov_k(0, 0),
                          exit_insn(), mov_x(0, 1), I(ALU64 | orvek::BPF_ADD | orvek::BPF_K, 0, 0, 0, 1),
                          exit_insn()});
    ASSERT_GE(r.fd, 0) << r.log;
    close_fd(r.fd);
    EXPECT_EQ(lines_with(r.log, "mark_precise: "),
              "mark_precise: frame0: last_idx 2 first_idx 0 subseq_idx -1 \n"
              "mark_precise: frame0: regs=r0 stack= before 7: (95) exit\n"
              "mark_precise: frame1: regs=r0 stack= before 6: (07) r0 += 1\n"
              "mark_precise: frame1: regs=r0 stack= before 5: (bf) r0 = r1\n"
              "mark_precise: frame1: regs=r1 stack= before 1: (85) call pc+3\n"
              "mark_precise: frame0: regs=r1 stack= before 0: (b7) r1 = 7\n")
        << r.log;
}

TEST_F(VerifierLog, LinkedRegistersArePreciseTogether)
{
    // r6 = a random value, r7 = r6 (one id); the jump on r6 bounds both,
    // so the later jump on r7 is decided. Asking for r7 at the first jump
    // asks for r6 too, and both end at the copy and the call.
    load_result r = load({random_r0(), mov_x(6, 0), mov_x(7, 6), jgt_k(6, 10, 3), jgt_k(7, 20, 1), mov_k(0, 0),
                          exit_insn(), mov_k(0, 1), exit_insn()});
    ASSERT_GE(r.fd, 0) << r.log;
    close_fd(r.fd);
    // The set linked at the jump holds r0 too (the copies share its id);
    // the line before an instruction shows the request as it reached it.
    EXPECT_EQ(lines_with(r.log, "mark_precise: "),
              "mark_precise: frame0: last_idx 4 first_idx 0 subseq_idx -1 \n"
              "mark_precise: frame0: regs=r7 stack= before 3: (25) if r6 > 0xa goto pc+3\n"
              "mark_precise: frame0: regs=r0,r6,r7 stack= before 2: (bf) r7 = r6\n"
              "mark_precise: frame0: regs=r0,r6 stack= before 1: (bf) r6 = r0\n"
              "mark_precise: frame0: regs=r0 stack= before 0: (85) call bpf_get_prandom_u32#7\n")
        << r.log;
}

TEST_F(VerifierLog, NoBacktrackingWithoutCapBpf)
{
    // The copies program as a loader with no capability: every scalar is
    // precise from birth, so nothing is backtracked and the marks show at
    // once; the branch predicted not taken is walked speculatively.
    std::vector<bpf_insn> p = {mov_k(1, 5), mov_x(2, 1), mov_k(3, 3), add_x(2, 3), jgt_k(2, 7, 1), mov_k(0, 1),
                               mov_k(0, 0), exit_insn()};
    load_result r;
    {
        with_caps none({});
        r = load(p);
    }
    ASSERT_GE(r.fd, 0) << r.log;
    close_fd(r.fd);
    EXPECT_EQ(lines_with(r.log, "mark_precise: "), "") << r.log;
    EXPECT_NE(r.log.find("0: (b7) r1 = 5                        ; R1_w=P5\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("from 4 to 5 (speculative execution): "), std::string::npos) << r.log;
}

TEST_F(VerifierLog, AHelperCallGetsItsHelperFromTheTypesSet)
{
    // The call is resolved to the helper the socket filter's set offers,
    // where the walk names it; the program then runs it.
    load_result r = load({random_r0(), mov_k(0, 0), exit_insn()});
    ASSERT_GE(r.fd, 0) << r.log;
    close_fd(r.fd);
    EXPECT_NE(r.log.find("0: (85) call bpf_get_prandom_u32#7"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("misconfigured"), std::string::npos) << r.log;
}

// The log corpus, as the board's object loader links and loads it.
struct corpus_ctx {
    load_result last;
    u32 level;
    u32 size;
    u32 flags;
};

long corpus_sys(int cmd, bpf_attr* attr, unsigned int size, void* ctx)
{
    auto* c = static_cast<corpus_ctx*>(ctx);
    if (cmd == orvek::BPF_MAP_CREATE)
        return bpf(cmd, *attr, size);
    if (cmd != orvek::BPF_PROG_LOAD)
        return -EINVAL;
    bpf_attr a = *attr;
    const auto* insns = reinterpret_cast<const bpf_insn*>(static_cast<orvek::uintptr_t>(attr->prog_load.insns));
    c->last = load_raw(a, insns, attr->prog_load.insn_cnt, c->level | c->flags, c->size);
    if (c->last.fd >= 0)
        close_fd(c->last.fd);
    return c->last.fd < 0 ? c->last.fd : 3;
}

// The log with each kernel address (a map's, in the 64-bit loads of map
// references) written as 0xADDR: the one text that differs between two
// kernels. The board's check masks its log the same way.
std::string mask_addresses(const std::string& log)
{
    std::string out;
    for (size_t i = 0; i < log.size(); i++) {
        bool addr = log.compare(i, 2, "0x") == 0 && i + 10 <= log.size() && std::strchr("cdef", log[i + 2]);
        for (size_t k = 3; addr && k < 10; k++)
            addr = std::isxdigit(static_cast<unsigned char>(log[i + k]));
        addr = addr && (i + 10 == log.size() || !std::isxdigit(static_cast<unsigned char>(log[i + 10])));
        if (addr) {
            out += "0xADDR";
            i += 9;
        } else {
            out += log[i];
        }
    }
    return out;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(VerifierLog, CorpusLogsEqualTheRecordedLogs)
{
    static const char* const progs[] = {"calls", "spills", "loop", "lookup"};
    bpf_elf_obj obj;
    ASSERT_EQ(bpf_elf_open_file(&obj, ORVEK_BPF_LOG_CORPUS), 0) << obj.err;
    corpus_ctx maps{{}, 0, 0, 0};
    ASSERT_EQ(bpf_elf_create_maps(&obj, corpus_sys, &maps), 0) << obj.err;
    for (const char* name : progs) {
        bpf_elf_prog* p = bpf_elf_find_prog(&obj, name);
        ASSERT_NE(p, nullptr) << name;
        corpus_ctx c{{}, orvek::BPF_LOG_LEVEL2, LOG_MAX, 0};
        char unused[1];
        ASSERT_EQ(bpf_elf_load_prog(&obj, p, corpus_sys, &c, unused, 0, 0), 0) << name << ": " << obj.err << "\n"
                                                                              << c.last.log;
        std::string fixture = std::string(ORVEK_SOURCE_DIR) + "/tests/fixtures/bpf_log/" + name + ".log";
        EXPECT_EQ(mask_addresses(c.last.log), read_file(fixture)) << name;
        // The true size is the text and its zero.
        EXPECT_EQ(c.last.true_size, c.last.log.size() + 1) << name;

        // A 64-byte log: the load fails with ENOSPC, the true size is
        // still the whole log's, and the buffer holds its last 63 bytes
        // (or, fixed, its first).
        std::string full = c.last.log;
        c.size = 64;
        p->fd = -1;
        EXPECT_EQ(bpf_elf_load_prog(&obj, p, corpus_sys, &c, unused, 0, 0), -1) << name;
        EXPECT_EQ(c.last.fd, -ENOSPC) << name;
        EXPECT_EQ(c.last.true_size, full.size() + 1) << name;
        EXPECT_EQ(c.last.log, full.substr(full.size() - 63)) << name;
        c.flags = orvek::BPF_LOG_FIXED;
        EXPECT_EQ(bpf_elf_load_prog(&obj, p, corpus_sys, &c, unused, 0, 0), -1) << name;
        EXPECT_EQ(c.last.fd, -ENOSPC) << name;
        EXPECT_EQ(c.last.true_size, full.size() + 1) << name;
        EXPECT_EQ(c.last.log, full.substr(0, 63)) << name;
        p->fd = -1;
    }
    // The loader's own record of each program's descriptor is this
    // bpf()'s stand-in: only the maps are its to close.
    for (unsigned i = 0; i < obj.nr_progs; i++)
        obj.progs[i].fd = -1;
    bpf_elf_close(&obj, [](int fd, void*) { close_fd(fd); }, nullptr);
}

}  // namespace
}  // namespace bpf_verifier_log_tests
