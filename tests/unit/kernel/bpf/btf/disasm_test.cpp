// The instruction printer: every instruction of an assembled object holding
// each opcode form and of compiled programs, against llvm-objdump's text of
// the same bytes after one normalisation on both sides; then the forms the
// assembler cannot write, the callbacks and the helper names.
#include <orvek/bpf_verifier.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "btf_insns.h"

namespace disasm_test {
namespace {

using namespace orvek;

// Text reaches the tests in pieces: print_bpf_insn calls back with a format and arguments, and the
// callback appends each formatted piece to storage reached through private_data. The print helpers
// wire up those callbacks and hand back the joined line. The table test strips that line's opcode
// prefix and newline, then runs canon over it before comparing it with the expected form stored
// beside the instruction. The other tests compare the raw line, since the exact spelling, the
// hiding of addresses and the source of a name are what they check.
void collect(void* data, const char* fmt, ...)
{
    // A single formatted piece is cut at 255 characters; the whole line may be longer because
    // pieces are appended.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    *static_cast<std::string*>(data) += buf;
}

// One object serves the print, call and immediate callbacks, since they share a single
// private_data pointer. A null call or imm means that callback offers no name. Nothing clears out
// between prints, so use a fresh object for each expected line.
struct names {
    const char* call = nullptr;
    const char* imm = nullptr;
    std::string out;
};

const char* call_name(void* data, const bpf_insn*)
{
    return static_cast<names*>(data)->call;
}

const char* imm_name(void* data, const bpf_insn*, u64)
{
    return static_cast<names*>(data)->imm;
}

bpf_insn make(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
    bpf_insn insn{};
    insn.code = code;
    insn.dst_reg = dst;
    insn.src_reg = src;
    insn.off = off;
    insn.imm = imm;
    return insn;
}

std::string print(const bpf_insn* insn, bool leaks = true, names* n = nullptr)
{
    std::string out;
    bpf_insn_cbs cbs{};
    cbs.cb_print = collect;
    cbs.private_data = &out;
    if (n) {
        cbs.cb_call = call_name;
        cbs.cb_imm = imm_name;
        cbs.private_data = n;
    }
    print_bpf_insn(&cbs, insn, leaks);
    return n ? n->out : out;
}

// Takes a names object where collect takes a string, so the two are not interchangeable: the data
// pointer is cast without a check.
void collect_names(void* data, const char* fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    static_cast<names*>(data)->out += buf;
}

std::string print_named(const bpf_insn* insn, names* n, bool leaks = false)
{
    // Positional initialisation relies on the member order of bpf_insn_cbs: print, call,
    // immediate, private data.
    bpf_insn_cbs cbs{collect_names, call_name, imm_name, n};
    print_bpf_insn(&cbs, insn, leaks);
    return n->out;
}

// The normalisation gen_insns.py applies to the disassembler's text, for
// the printer's line without its "(code) " prefix: "pc" before a jump or
// call offset and a helper's name before "#" go, a space after a sign that
// starts a number is dropped, every number becomes "$" and its value modulo
// 2^32 (2^64 for a 64-bit immediate), and spaces go.
std::string canon(std::string text, bool wide)
{
    // Only the two letters "pc" are erased, so "goto pc+5" becomes "goto +5" and the signed offset
    // is later read as a number. The second test finds a jump that follows a condition, as in "if
    // r2 >= r3 goto pc+0".
    for (const char* pc : {"goto pc", "gotol pc", "call pc"}) {
        if (text.rfind(pc, 0) == 0 || text.find(std::string(" ") + pc) != std::string::npos) {
            size_t at = text.find(pc);
            text.erase(at + std::strlen(pc) - 2, 2);
        }
    }
    // The name is cut up to the "#", so a helper and a kernel function both reduce to their
    // number: "call bpf_map_lookup_elem#1" ends as "call#$1".
    if (text.rfind("call ", 0) == 0 && text.find('#') != std::string::npos)
        text = "call #" + text.substr(text.find('#') + 1);
    std::string t;
    for (size_t i = 0; i < text.size(); i++) {
        // Joins the sign to its number, so "[r3 + 7]" and "[r3 +7]" agree. The extra increment
        // skips the space, and the bound on i + 2 keeps the digit test inside the string.
        if ((text[i] == '+' || text[i] == '-') && i + 2 < text.size() && text[i + 1] == ' ' &&
            isdigit(static_cast<unsigned char>(text[i + 2]))) {
            t += text[i];
            i++;
            continue;
        }
        t += text[i];
    }
    std::string out;
    for (size_t i = 0; i < t.size();) {
        char c = t[i];
        // A sign directly after a word character is kept as punctuation, not taken into the
        // number: "r1+8" gives "r1+$8", while "r1 +8" gives "r1$8".
        bool prev_word = i > 0 && (isalnum(static_cast<unsigned char>(t[i - 1])) || t[i - 1] == '_');
        bool num = !prev_word && (isdigit(static_cast<unsigned char>(c)) ||
                                  ((c == '+' || c == '-') && i + 1 < t.size() &&
                                   isdigit(static_cast<unsigned char>(t[i + 1]))));
        if (!num) {
            if (isalpha(static_cast<unsigned char>(c)) || c == '_') {
                // Words are copied whole, so the digits in r1 or be16 are never rewritten as
                // numbers.
                size_t j = i;
                while (j < t.size() && (isalnum(static_cast<unsigned char>(t[j])) || t[j] == '_'))
                    j++;
                out += t.substr(i, j - i);
                i = j;
            } else {
                if (c != ' ')
                    out += c;
                i++;
            }
            continue;
        }
        bool neg = c == '-';
        size_t j = (c == '+' || c == '-') ? i + 1 : i;
        unsigned long long v;
        size_t len;
        // stoull reports only the digits it consumed, so the two characters of "0x" are added back
        // for the final advance past the number.
        if (t.compare(j, 2, "0x") == 0) {
            v = std::stoull(t.substr(j + 2), &len, 16);
            len += 2;
        } else {
            v = std::stoull(t.substr(j), &len, 10);
        }
        // Unsigned wrap-around gives the two's complement, so "-4" and "0xfffffffc" both become
        // "$4294967292" once masked. A wide value skips the mask; otherwise 0x200000001 would
        // compare equal to 1.
        if (neg)
            v = 0 - v;
        if (!wide)
            v &= 0xffffffffull;
        out += "$" + std::to_string(v);
        i = j + len;
    }
    return out;
}

TEST(Disasm, EveryInstructionMatchesTheDisassembler)
{
    // Guards against a table that shrinks unnoticed, which would let the loop pass while checking
    // little.
    ASSERT_GT(sizeof(insn_cases) / sizeof(insn_cases[0]), 250u);
    for (const insn_case& c : insn_cases) {
        bpf_insn insn[2];
        for (int k = 0; k < c.n; k++)
            insn[k] = make(c.insn[k].code, c.insn[k].dst, c.insn[k].src, c.insn[k].off, c.insn[k].imm);
        // A one-slot case still gets a defined, zeroed second slot.
        if (c.n == 1)
            insn[1] = bpf_insn{};
        std::string line = print(insn);
        char prefix[8];
        snprintf(prefix, sizeof(prefix), "(%02x) ", insn[0].code);
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        ASSERT_EQ(line.back(), '\n') << line;
        std::string text = line.substr(std::strlen(prefix), line.size() - std::strlen(prefix) - 1);
        // canon drops helper names, so the name has to be checked here, on the text before
        // normalisation. Source register 0 marks a helper call.
        if (insn[0].code == (BPF_JMP | BPF_CALL) && insn[0].src_reg == 0) {
            std::string want = std::string("call ") + func_id_name(insn[0].imm) + "#" + std::to_string(insn[0].imm);
            EXPECT_EQ(text, want);
        }
        EXPECT_EQ(canon(text, c.n == 2), c.canon) << "ours: " << line << "disassembler: " << c.objdump;
    }
}

// Many rows share an opcode and differ in the field that selects the text. For 0xbc and 0xbf, an
// offset of 8 or 32 prints a sign-extending cast, while 4 prints a plain move; for a division,
// offset 1 turns "/=" into "s/=". For 0x85 the source register selects helper, pc-relative or
// kernel function.
TEST(Disasm, Edges)
{
    struct {
        bpf_insn insn;
        const char* want;
    } cases[] = {
        {make(0x07, 1, 0, 0, 5), "(07) r1 += 5\n"},
        {make(0x04, 1, 0, 0, 5), "(04) w1 += 5\n"},
        {make(0xbc, 1, 2, 8, 0), "(bc) w1 = (s8)w2\n"},
        {make(0xbf, 1, 2, 32, 0), "(bf) r1 = (s32)r2\n"},
        {make(0xbf, 1, 2, 4, 0), "(bf) r1 = r2\n"},
        {make(0x3f, 1, 2, 1, 0), "(3f) r1 s/= r2\n"},
        {make(0x3f, 1, 2, 0, 0), "(3f) r1 /= r2\n"},
        {make(0x37, 1, 0, 1, -4), "(37) r1 s/= -4\n"},
        {make(0x9c, 1, 2, 2, 0), "(9c) w1 %= w2\n"},
        {make(0xdc, 3, 0, 0, 16), "(dc) r3 = be16 r3\n"},
        {make(0xd4, 3, 0, 0, 64), "(d4) r3 = le64 r3\n"},
        {make(0xd7, 3, 0, 0, 32), "(d7) r3 = bswap32 r3\n"},
        {make(0x84, 4, 0, 0, 0), "(84) w4 = -w4\n"},
        {make(0xdb, 1, 2, 8, 0x01), "(db) r2 = atomic64_fetch_add((u64 *)(r1 +8), r2)\n"},
        {make(0xdb, 1, 2, -8, 0x00), "(db) lock *(u64 *)(r1 -8) += r2\n"},
        {make(0xc3, 1, 2, 0, 0xa0), "(c3) lock *(u32 *)(r1 +0) ^= r2\n"},
        {make(0xc3, 1, 2, 0, 0xf1), "(c3) r0 = atomic_cmpxchg((u32 *)(r1 +0), r0, r2)\n"},
        {make(0xdb, 1, 2, 0, 0xe1), "(db) r2 = atomic64_xchg((u64 *)(r1 +0), r2)\n"},
        {make(0xdb, 1, 2, 0, 0x10), "BUG_db\n"},
        {make(0x23, 1, 2, 0, 0), "BUG_23\n"},
        {make(0xc2, 0, 0, 0, 0), "(c2) nospec\n"},
        {make(0x42, 0, 0, 0, 0), "BUG_st_42\n"},
        {make(0xe1, 1, 2, 0, 0), "BUG_ldx_e1\n"},
        {make(0x91, 1, 2, -2, 0), "(91) r1 = *(s8 *)(r2 -2)\n"},
        {make(0x40, 0, 3, 0, 7), "(40) r0 = *(u32 *)skb[r3 + 7]\n"},
        {make(0x08, 0, 0, 0, 0), "BUG_ld_08\n"},
        {make(0x85, 0, 0, 0, 1), "(85) call bpf_map_lookup_elem#1\n"},
        {make(0x85, 0, 0, 0, 211), "(85) call bpf_cgrp_storage_delete#211\n"},
        {make(0x85, 0, 0, 0, 500), "(85) call unknown#500\n"},
        {make(0x85, 0, 1, 0, 5), "(85) call pc+5\n"},
        {make(0x85, 0, 1, 0, -3), "(85) call pc-3\n"},
        {make(0x85, 0, 2, 0, 77), "(85) call kernel-function#77\n"},
        {make(0x05, 0, 0, -4, 0), "(05) goto pc-4\n"},
        {make(0x06, 0, 0, 0, 100000), "(06) gotol pc+100000\n"},
        {make(0x95, 0, 0, 0, 0), "(95) exit\n"},
        {make(0x16, 2, 0, 3, -1), "(16) if w2 == 0xffffffff goto pc+3\n"},
        {make(0xde, 2, 3, -1, 0), "(de) if w2 s<= w3 goto pc-1\n"},
        {make(0x3d, 2, 3, 0, 0), "(3d) if r2 >= r3 goto pc+0\n"},
    };
    // Each row holds one slot, so a 0x18 load, which spans two, does not belong in this table;
    // WideImmediates passes arrays for those.
    for (const auto& c : cases)
        EXPECT_EQ(print(&c.insn), c.want);
}

TEST(Disasm, WideImmediates)
{
    bpf_insn map[2] = {make(0x18, 1, BPF_PSEUDO_MAP_FD, 0, 7), make(0, 0, 0, 0, 0)};
    EXPECT_EQ(print(map, false), "(18) r1 = 0x0\n");
    EXPECT_EQ(print(map, true), "(18) r1 = 0x7\n");
    for (u8 src : {2, 3, 5, 6}) {
        // The second slot supplies the upper half: (2 << 32) | 1 is 0x200000001. With leaks false,
        // these source values print as zero instead.
        bpf_insn ld[2] = {make(0x18, 2, src, 0, 1), make(0, 0, 0, 0, 2)};
        EXPECT_EQ(print(ld, false), "(18) r2 = 0x0\n") << int(src);
        EXPECT_EQ(print(ld, true), "(18) r2 = 0x200000001\n") << int(src);
    }
    // A subprogram's address and a plain constant are shown either way.
    for (u8 src : {0, 4}) {
        bpf_insn ld[2] = {make(0x18, 2, src, 0, -1), make(0, 0, 0, 0, -1)};
        EXPECT_EQ(print(ld, false), "(18) r2 = 0xffffffffffffffff\n") << int(src);
    }
    names n;
    n.imm = "map[id:3]";
    // leaks is false here, yet the callback's text is printed in place of the hidden value.
    EXPECT_EQ(print_named(map, &n), "(18) r1 = map[id:3]\n");
}

TEST(Disasm, CallNames)
{
    names n;
    n.call = "my_kfunc";
    bpf_insn kf = make(0x85, 0, 2, 0, 9);
    EXPECT_EQ(print_named(&kf, &n), "(85) call my_kfunc#9\n");
    // A helper in the table is named by the table, not the callback.
    names h;
    h.call = "other";
    bpf_insn helper = make(0x85, 0, 0, 0, 5);
    EXPECT_EQ(print_named(&helper, &h), "(85) call bpf_ktime_get_ns#5\n");
    names sub;
    sub.call = "sub";
    bpf_insn pc = make(0x85, 0, 1, 0, 2);
    // The callback's answer replaces the offset but not the "pc" before it, hence "pcsub".
    EXPECT_EQ(print_named(&pc, &sub), "(85) call pcsub\n");
    names none;  // the callback answers nothing
    EXPECT_EQ(print_named(&kf, &none), "(85) call kernel-function#9\n");

    char buf[64];
    std::strcpy(buf, "left");
    // Source register 3 is none of the call kinds tested above, so no name is written; prefilling
    // the buffer makes that visible.
    bpf_insn odd = make(0x85, 0, 3, 0, 1);
    EXPECT_STREQ(__func_get_name(nullptr, &odd, buf, sizeof(buf)), "left");
}

TEST(Disasm, HelperNames)
{
    EXPECT_STREQ(func_id_name(0), "bpf_unspec");
    EXPECT_STREQ(func_id_name(1), "bpf_map_lookup_elem");
    EXPECT_STREQ(func_id_name(181), "bpf_loop");
    EXPECT_STREQ(func_id_name(211), "bpf_cgrp_storage_delete");
    EXPECT_STREQ(func_id_name(212), "unknown");
    EXPECT_STREQ(func_id_name(-1), "unknown");
    // Ids run from 0 to 211, and a gap answered with "unknown" would fail the prefix test. Adding
    // a helper means moving this bound and the 211 and 212 checks together.
    for (int i = 0; i < 212; i++)
        EXPECT_EQ(std::strncmp(func_id_name(i), "bpf_", 4), 0) << i;
}

}  // namespace
}  // namespace disasm_test
