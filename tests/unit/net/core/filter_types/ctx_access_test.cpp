// The context checks of the network program types, each case a short
// program through the verifier's walk with the type's own record: a load
// or store of one size at one context offset is accepted or refused, and an
// accepted load records the field width the rewriting needs (narrow reads)
// and gives the register type the hook names. The same case asked of the
// hook directly must agree with the walk.
#include <gtest/gtest.h>

#include <string>

#include <orvek/errno.h>
#include <orvek/filter.h>

#include "walk_env.h"

namespace {

using namespace walk_test;

// Checks which context accesses the network program types allow. A table row becomes a small
// program in access_prog, and check_case runs it through a walk_env, then puts the same offset and
// size to the type's is_valid_access, so both answers are held to one expectation. The
// packet-buffer types share one table, where a bit mask picks the accepting types, while the other
// contexts each have a table inside their test. Two tests skip check_case because they read or set
// state on the program itself.
enum access_kind : u8 { R, W, RSX };

// A row may stop after ok, but the two defaults still count, because check_case compares them for
// each accepted read. Leaving out field_size therefore claims that no width was recorded (0), not
// that the width is unimportant.
struct ctx_case {
    int off;
    int size;
    access_kind kind;
    bool ok;
    u32 reg_type = SCALAR_VALUE;  // of an accepted read
    int field_size = 0;           // recorded by an accepted read
};

// The program of one case: the access, then a return of 0.
std::vector<bpf_insn> access_prog(const ctx_case& c)
{
    // Register 1 holds the context on entry, but register 2 holds nothing yet and has to be set
    // first. A store from an unset register could be refused for that reason, and a refused-write
    // row would then pass without testing its offset.
    if (c.kind == W)
        return {mov64(2, 0), stx(1, 2, short(c.off), c.size), mov64(0, 0), exit_insn()};
    // The load is instruction 0, the index check_case hands to field_size. Register 0 may now hold
    // a pointer such as PTR_TO_PACKET, so it is overwritten before the exit returns it.
    return {ldx(0, 1, short(c.off), c.size, c.kind == RSX), mov64(0, 0), exit_insn()};
}

std::string describe(u32 type, const ctx_case& c)
{
    return "type " + std::to_string(type) + (c.kind == W ? " write " : c.kind == RSX ? " sx-read " : " read ") +
           std::to_string(c.size) + " at " + std::to_string(c.off);
}

// The attach type stays 0 unless the caller gives one. It can decide the outcome, as it does for
// the XDP read at offset 20.
void check_case(u32 type, const ctx_case& c, u32 expected_attach_type = 0)
{
    SCOPED_TRACE(describe(type, c));
    walk_env w(type, access_prog(c), expected_attach_type);
    // A refusal has to be exactly -EACCES, so a program that fails with some other error does not
    // pass for a refused access.
    EXPECT_EQ(w.run(), c.ok ? 0 : -EACCES);
    if (c.ok && c.kind != W) {
        EXPECT_EQ(w.field_size(0), c.field_size);
    }

    // The hook itself, as the walk asked it.
    bpf_insn_access_aux info{};
    // Set before the call so that a hook which leaves reg_type alone for a plain field still
    // matches the scalar default of the rows.
    info.reg_type = SCALAR_VALUE;
    info.is_ldsx = c.kind == RSX;
    // The program is the one the walk used, so the hook sees the same attach type, and w has to
    // outlive the direct call.
    bpf_prog* prog = w.env->prog;
    bool valid = w.env->ops->is_valid_access(c.off, c.size, c.kind == W ? BPF_WRITE : BPF_READ, prog, &info);
    EXPECT_EQ(valid, c.ok);
    if (valid && c.kind != W) {
        EXPECT_EQ(info.reg_type, c.reg_type);
    }
}

// These values go to walk_env as program types, so they have to follow the BPF_PROG_TYPE
// numbering.
constexpr u32 SF = 1, TC = 3, ACT = 4, LWT_IN = 10, LWT_OUT = 11, LWT_XMIT = 12, SK_SKB = 14, SEG6 = 19,
              DISSECT = 22;
constexpr u32 PACKET_TYPES[] = {SF, TC, ACT, LWT_IN, LWT_OUT, LWT_XMIT, SK_SKB, SEG6, DISSECT};

// Which packet-buffer types accept a case.
enum : u32 {
    // A bit stands for a group, not always for a single type: M_TC covers TC and ACT, and M_LWT
    // covers the three LWT types and SEG6. A row cannot expect different answers inside one group.
    M_SF = 1u << 0,
    M_TC = 1u << 1,
    M_LWT = 1u << 2,
    M_SKB = 1u << 3,
    M_FD = 1u << 4,
    M_ALL = M_SF | M_TC | M_LWT | M_SKB,  // every type but the flow dissector
};

// Types without a case of their own fall through to M_LWT. A type added to PACKET_TYPES needs a
// case here unless it follows the same rules as that group.
u32 type_mask(u32 type)
{
    switch (type) {
    case SF:
        return M_SF;
    case TC:
    case ACT:
        return M_TC;
    case SK_SKB:
        return M_SKB;
    case DISSECT:
        return M_FD;
    default:
        return M_LWT;
    }
}

// An accept of 0 means that all nine types refuse. The row {M_TC, 12, 4, W} runs nine times: TC
// and ACT must accept the store, and the other seven must refuse it.
struct skb_case {
    u32 accept;  // the types that accept it
    int off;
    int size;
    access_kind kind;
    u32 reg_type = SCALAR_VALUE;
    int field_size = 0;
};

constexpr u32 SOCK_COMMON_OR_NULL = PTR_TO_SOCK_COMMON | PTR_MAYBE_NULL;

// Range and alignment both count in the cb rows, whose bytes run from 48 to 67. Eight bytes at 56
// end at 64 and fit; at 64 they would end at 72 and are refused. Eight bytes at 52 or 60 stay
// inside the range but do not start on a multiple of 8, so they are refused too.
const skb_case skb_cases[] = {
    // len: narrow reads in every type but the dissector; the lowest byte of
    // the big-endian word at 3.
    {M_ALL, 0, 4, R, SCALAR_VALUE, 4},
    {M_ALL, 3, 1, R, SCALAR_VALUE, 4},
    {M_ALL, 2, 2, R, SCALAR_VALUE, 4},
    {0, 1, 2, R},
    {0, 0, 8, R},
    {0, 0, 4, W},
    {0, -4, 4, R},
    // mark: written by traffic control and tunnels, never seen by sk_skb.
    {M_SF | M_TC | M_LWT, 8, 4, R, SCALAR_VALUE, 4},
    {M_TC | M_LWT, 8, 4, W},
    {0, 8, 2, W},
    {M_TC, 12, 4, W},
    {M_ALL, 16, 2, R, SCALAR_VALUE, 4},
    {0, 16, 4, W},
    {M_ALL, 20, 4, R, SCALAR_VALUE, 4},
    {M_TC | M_LWT | M_SKB, 32, 4, W},
    {M_TC | M_SKB, 44, 4, W},
    {M_ALL, 44, 1, R, SCALAR_VALUE, 4},
    // cb: any size inside its 20 bytes, written by all but sk_skb.
    {M_SF | M_TC | M_LWT, 56, 2, W},
    {M_SF | M_TC | M_LWT, 48, 8, W},
    {M_SF | M_TC | M_LWT, 56, 8, W},
    {M_ALL, 56, 8, R},
    {0, 64, 8, R},
    {0, 64, 8, W},
    {0, 52, 8, R},
    {0, 60, 8, W},
    {M_ALL, 67, 1, R},
    {M_ALL, 68, 4, R, SCALAR_VALUE, 4},
    {M_TC, 72, 4, R, SCALAR_VALUE, 4},
    {M_TC, 72, 4, W},
    // The packet bounds: whole words only, never sign-extended.
    {M_TC | M_LWT | M_SKB | M_FD, 76, 4, R, PTR_TO_PACKET},
    {M_TC | M_LWT | M_SKB | M_FD, 80, 4, R, PTR_TO_PACKET_END},
    {0, 76, 4, RSX},
    {0, 80, 2, R},
    {0, 76, 4, W},
    {M_TC, 140, 4, R, PTR_TO_PACKET_META},
    {0, 140, 4, RSX},
    {M_ALL, 84, 4, R, SCALAR_VALUE, 4},
    // The socket's view: sk_skb only.
    {M_SKB, 88, 4, R, SCALAR_VALUE, 4},
    {M_SKB, 92, 4, R},
    {0, 92, 2, R},
    {M_SKB, 112, 4, R},
    {M_SKB, 128, 4, R},
    {M_SKB, 132, 4, R, SCALAR_VALUE, 4},
    {M_SKB, 136, 2, R, SCALAR_VALUE, 4},
    {0, 88, 4, W},
    // flow_keys: the dissector's, read whole.
    {M_FD, 144, 8, R, PTR_TO_FLOW_KEYS},
    {0, 144, 4, R},
    {0, 148, 4, R},
    // tstamp: traffic control reads and writes it whole.
    {M_TC, 152, 8, R},
    {M_TC, 152, 8, W},
    {0, 152, 4, R},
    {M_TC, 160, 4, R, SCALAR_VALUE, 4},
    {M_ALL, 164, 4, R, SCALAR_VALUE, 4},
    {0, 164, 4, W},
    // sk: read whole, maybe null.
    {M_ALL, 168, 8, R, SOCK_COMMON_OR_NULL},
    {0, 168, 4, R},
    {0, 168, 8, W},
    {M_ALL, 176, 4, R, SCALAR_VALUE, 4},
    // tstamp_type: one byte, traffic control only; its padding never.
    {M_TC, 180, 1, R},
    {0, 180, 2, R},
    {0, 180, 4, R},
    {0, 181, 1, R},
    {0, 182, 2, R},
    {0, 180, 1, W},
    {M_TC, 184, 8, R},
    {0, 184, 8, W},
    {0, 188, 4, R},
    {0, 192, 4, R},
};

TEST(SkBuffContext, EachPacketTypeAcceptsItsFieldsAndSizes)
{
    for (const skb_case& s : skb_cases)
        for (u32 type : PACKET_TYPES) {
            // For a row that accepts M_TC, SK_SKB maps to M_SKB, the AND gives 0 and a refusal is
            // expected; ACT maps to M_TC and must be accepted.
            bool ok = (s.accept & type_mask(type)) != 0;
            check_case(type, {s.off, s.size, s.kind, ok, s.reg_type, ok ? s.field_size : 0});
        }
}

TEST(SkBuffContext, TrafficControlNotesAReadOfTheTimestampKindEvenWhenRefused)
{
    // Size 1 is accepted and size 2 refused, yet both must leave tstamp_type_access set: the note
    // is taken before the size is judged.
    for (int size : {1, 2}) {
        // access_prog looks only at the offset, size and kind, so the false in this row has no
        // effect.
        walk_env w(TC, access_prog({180, size, R, false}));
        EXPECT_EQ(w.run(), size == 1 ? 0 : -EACCES);
        EXPECT_TRUE(w.env->prog->tstamp_type_access) << size;
    }
    // The control case: an accepted read of another field must leave the flag clear.
    walk_env plain(TC, access_prog({152, 8, R, true}));
    EXPECT_EQ(plain.run(), 0);
    EXPECT_FALSE(plain.env->prog->tstamp_type_access);
    // Other types never note it.
    walk_env lwt(LWT_XMIT, access_prog({180, 1, R, false}));
    EXPECT_EQ(lwt.run(), -EACCES);
    EXPECT_FALSE(lwt.env->prog->tstamp_type_access);
}

TEST(XdpContext, WholeWordsWithTheEgressIndexForDeviceMapProgramsOnly)
{
    const ctx_case cases[] = {
        {0, 4, R, true, PTR_TO_PACKET},
        {4, 4, R, true, PTR_TO_PACKET_END},
        {8, 4, R, true, PTR_TO_PACKET_META},
        {0, 4, RSX, false},
        {8, 4, RSX, false},
        {0, 8, R, false},
        {12, 4, R, true},
        {12, 2, R, false},
        {15, 1, R, false},
        {16, 4, R, true},
        {16, 4, W, false},
        {0, 4, W, false},
        {20, 4, R, false},
        {24, 4, R, false},
        {-4, 4, R, false},
    };
    for (const ctx_case& c : cases)
        check_case(BPF_PROG_TYPE_XDP, c);
    // The table above refuses this same read with attach type 0. BPF_XDP_DEVMAP opens offset 20
    // only for a read of the whole word, as the next two cases show.
    check_case(BPF_PROG_TYPE_XDP, {20, 4, R, true}, BPF_XDP_DEVMAP);
    check_case(BPF_PROG_TYPE_XDP, {20, 2, R, false}, BPF_XDP_DEVMAP);
    check_case(BPF_PROG_TYPE_XDP, {20, 4, W, false}, BPF_XDP_DEVMAP);
}

TEST(XdpContext, AnOffloadedProgramMayWriteOnlyTheQueueIndex)
{
    walk_env w(BPF_PROG_TYPE_XDP, {mov64(0, 0), exit_insn()});
    // The walk is never run here; the hook is asked directly after the flag is set. Without the
    // flag the XDP table expects the same 4-byte write at 16 to be refused.
    w.env->prog->aux->offload_requested = true;
    const bpf_verifier_ops* ops = w.env->ops;
    bpf_insn_access_aux info{};
    EXPECT_TRUE(ops->is_valid_access(16, 4, BPF_WRITE, w.env->prog, &info));
    EXPECT_FALSE(ops->is_valid_access(16, 2, BPF_WRITE, w.env->prog, &info));
    EXPECT_FALSE(ops->is_valid_access(12, 4, BPF_WRITE, w.env->prog, &info));
    EXPECT_FALSE(ops->is_valid_access(0, 4, BPF_WRITE, w.env->prog, &info));
    // Cleared before w goes out of scope, so its teardown sees the program as it was built.
    w.env->prog->aux->offload_requested = false;
}

TEST(SockOpsContext, RepliesAndTheHashAreWrittenTheRestReadAsWords)
{
    // The 8-byte fields must be read from their start and whole, so 220 is refused as the middle
    // of 216 to 223. Offset 212 is the one place here where narrow reads are accepted: one byte at
    // 215 is the last byte of that word, and a width of 4 is recorded.
    const ctx_case cases[] = {
        {0, 4, R, true},
        {8, 4, R, true},
        {8, 4, W, false},
        {4, 4, W, true},
        {4, 2, W, false},
        {164, 4, W, true},
        {0, 4, W, false},
        {0, 2, R, false},
        {88, 4, R, true},
        {160, 4, R, true},
        {168, 8, R, true},
        {168, 4, R, false},
        {176, 8, R, true},
        {184, 8, R, true, PTR_TO_SOCKET | PTR_MAYBE_NULL},
        {184, 4, R, false},
        {192, 8, R, true, PTR_TO_PACKET},
        {200, 8, R, true, PTR_TO_PACKET_END},
        {208, 4, R, true},
        {208, 2, R, false},
        {212, 4, R, true, SCALAR_VALUE, 4},
        {215, 1, R, true, SCALAR_VALUE, 4},
        {216, 8, R, true},
        {220, 4, R, false},
        {224, 4, R, false},
        {6, 4, R, false},
    };
    for (const ctx_case& c : cases)
        check_case(BPF_PROG_TYPE_SOCK_OPS, c);
}

TEST(SkMsgContext, ReadOnlyWithPointersWholeAndWordsInBetween)
{
    // The socket pointer fills bytes 72 to 79, so a read at 76 would take half of it, and 80 is
    // already past the end.
    const ctx_case cases[] = {
        {0, 8, R, true, PTR_TO_PACKET},
        {0, 4, R, false},
        {8, 8, R, true, PTR_TO_PACKET_END},
        {16, 4, R, true},
        {16, 2, R, false},
        {60, 4, R, true},
        {68, 4, R, true},
        {72, 8, R, true, PTR_TO_SOCKET},
        {76, 4, R, false},
        {80, 4, R, false},
        {16, 4, W, false},
        {-8, 8, R, false},
    };
    for (const ctx_case& c : cases)
        check_case(BPF_PROG_TYPE_SK_MSG, c);
}

TEST(ReuseportContext, PointersAndHashFromTheirStartNarrowReadsOfTheRest)
{
    // The smallest accepted read differs by field. The word at 20 can be read as two halves, at 20
    // and 22, but not by single bytes, while the words at 16 and 24 also allow one byte.
    const ctx_case cases[] = {
        {0, 8, R, true, PTR_TO_PACKET},
        {4, 4, R, false},
        {8, 8, R, true, PTR_TO_PACKET_END},
        {16, 4, R, true, SCALAR_VALUE, 4},
        {19, 1, R, true, SCALAR_VALUE, 4},
        {20, 2, R, true, SCALAR_VALUE, 4},
        {22, 2, R, true, SCALAR_VALUE, 4},
        {21, 1, R, false},
        {20, 1, R, false},
        {24, 1, R, true, SCALAR_VALUE, 4},
        {28, 4, R, true, SCALAR_VALUE, 4},
        {32, 4, R, true},
        {32, 2, R, false},
        {34, 2, R, false},
        {36, 4, R, false},
        {40, 8, R, true, PTR_TO_SOCKET},
        {44, 4, R, false},
        {48, 8, R, true, PTR_TO_SOCK_COMMON | PTR_MAYBE_NULL},
        {56, 4, R, false},
        {16, 4, W, false},
    };
    for (const ctx_case& c : cases)
        check_case(BPF_PROG_TYPE_SK_REUSEPORT, c, BPF_SK_REUSEPORT_SELECT);
}

TEST(SkLookupContext, NarrowReadsAndTheOldWholeWordPortRead)
{
    // Bytes 36 to 39 have two forms. The full 4-byte read at 36 records no width, while narrower
    // reads anywhere in that word record 2, so one byte at 39 belongs to the two-byte unit
    // starting at 38. The narrow reads of the other words record 4, as for the two bytes at 62.
    const ctx_case cases[] = {
        {0, 8, R, true, PTR_TO_SOCKET | PTR_MAYBE_NULL},
        {0, 4, R, false},
        {4, 4, R, false},
        {8, 4, R, true, SCALAR_VALUE, 4},
        {15, 1, R, true, SCALAR_VALUE, 4},
        {16, 4, R, true, SCALAR_VALUE, 4},
        {32, 2, R, true, SCALAR_VALUE, 4},
        {36, 4, R, true},
        {36, 2, R, true, SCALAR_VALUE, 2},
        {37, 1, R, true, SCALAR_VALUE, 2},
        {38, 2, R, true, SCALAR_VALUE, 2},
        {39, 1, R, true, SCALAR_VALUE, 2},
        {40, 4, R, true, SCALAR_VALUE, 4},
        {56, 4, R, true, SCALAR_VALUE, 4},
        {62, 2, R, true, SCALAR_VALUE, 4},
        {64, 4, R, true, SCALAR_VALUE, 4},
        {68, 4, R, false},
        {71, 1, R, false},
        {72, 4, R, false},
        {8, 4, W, false},
        {8, 8, R, false},
    };
    for (const ctx_case& c : cases)
        check_case(BPF_PROG_TYPE_SK_LOOKUP, c, BPF_SK_LOOKUP);
}

}  // namespace
