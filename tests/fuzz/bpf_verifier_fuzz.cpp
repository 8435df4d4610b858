// The verifier's walk on programs made from the input: the first byte
// picks the program type, the rest become instructions of every class from
// weighted tables (three bytes each: kind, registers, value), jumps aimed
// inside the main program, backward ones too, sign-extending moves among
// them. Helper calls come with their usual set-ups: a map reference in R1,
// stack buffers as keys and values (stack pointers in R2 and R3, sizes in
// R3), map values after a lookup and its null check as strings, read
// destinations, keys and values (at an offset too), references taken by
// socket lookups and ring-buffer reservations and released again; spills
// of every width; calls of a subprogram appended after the main program,
// which ends with its own exit. One more type is a
// packet program whose context hands out the packet start, end and meta
// data and a socket pointer that may be null; its programs start by
// loading all four and also get packet comparisons, packet loads, moves of
// packet pointers and null checks. Each program passes the checks before
// the walk and is walked four times: as root and as nobody, with a
// checkpoint at every prune point and without. No walk may warn or leak,
// and each ends with its states, branches and checkpoints freed. A program
// with a backward jump is walked as root without the every-point flag
// only: a loop run to the million-instruction budget would keep one
// checkpoint per round, more than the simulated board's memory.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <orvek/bpf_jit.h>
#include <orvek/bpf_verifier.h>
#include <orvek/panic.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>

#include "fuzz_boot.h"
#include "fuzz_support.h"

namespace orvek {
namespace {

constexpr u32 MAX_INSNS = 256;
// The syscall type (sleepable) is the one with a helper table.
constexpr u32 TYPES[] = {BPF_PROG_TYPE_SOCKET_FILTER, BPF_PROG_TYPE_SCHED_CLS, BPF_PROG_TYPE_SOCK_OPS,
                         BPF_PROG_TYPE_XDP, BPF_PROG_TYPE_SYSCALL, BPF_PROG_TYPE_SYSCALL};

// The packet program's context: data at 0, data_end at 4, data_meta at 8,
// a socket that may be null at 12 (32-bit reads only).
bool pkt_ctx_access(int off, int size, bpf_access_type type, const bpf_prog*, bpf_insn_access_aux* info)
{
    if (type != BPF_READ || size != 4)
        return false;
    switch (off) {
    case 0:
        info->reg_type = PTR_TO_PACKET;
        return true;
    case 4:
        info->reg_type = PTR_TO_PACKET_END;
        return true;
    case 8:
        info->reg_type = PTR_TO_PACKET_META;
        return true;
    case 12:
        info->reg_type = PTR_TO_SOCK_COMMON | PTR_MAYBE_NULL;
        return true;
    default:
        return false;
    }
}

const bpf_verifier_ops pkt_ops = {.is_valid_access = pkt_ctx_access};

struct fuzz_input {
    const u8* data;
    size_t size;
};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "bpf_verifier: %s\n", what);
    std::abort();
}

bpf_insn make(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    return i;
}

constexpr u8 ALU_OPS[] = {BPF_ADD, BPF_SUB, BPF_MUL, BPF_DIV, BPF_OR,  BPF_AND, BPF_LSH,
                          BPF_RSH, BPF_NEG, BPF_MOD, BPF_XOR, BPF_MOV, BPF_ARSH};
constexpr u8 JMP_OPS[] = {BPF_JEQ, BPF_JGT, BPF_JGE, BPF_JSET, BPF_JNE, BPF_JSGT,
                          BPF_JSGE, BPF_JLT, BPF_JLE, BPF_JSLT, BPF_JSLE};
constexpr u8 SIZES[] = {BPF_W, BPF_H, BPF_B, BPF_DW};
constexpr s32 HELPERS[] = {BPF_FUNC_map_lookup_elem,  BPF_FUNC_map_update_elem, BPF_FUNC_map_delete_elem,
                           BPF_FUNC_map_push_elem,    BPF_FUNC_map_pop_elem,    BPF_FUNC_map_peek_elem,
                           BPF_FUNC_tail_call,        BPF_FUNC_get_smp_processor_id,
                           BPF_FUNC_probe_read_kernel_str, BPF_FUNC_strtol, BPF_FUNC_ringbuf_output,
                           BPF_FUNC_get_stack,        BPF_FUNC_snprintf};

// One instruction (or a 64-bit load's two) from three input bytes. Jump
// offsets are fixed up once the length is known.
constexpr u8 PKT_JMP_OPS[] = {BPF_JGT, BPF_JLT, BPF_JGE, BPF_JLE};
// The prologue's packet pointers (R2 start, R3 end, R4 meta) and the
// registers packet moves copy into.
constexpr u8 PKT_REGS[] = {2, 3, 4, 7, 8};

void add_pkt_insn(std::vector<bpf_insn>& p, u8 kind, u8 regs, u8 val)
{
    u8 a = PKT_REGS[(regs >> 4) % 5], b = PKT_REGS[(val >> 5) % 5];
    s16 joff = s16(s8(kind) % 8);
    switch (val % 5) {
    case 0:
        p.push_back(make((kind & 0x40 ? BPF_JMP32 : BPF_JMP) | PKT_JMP_OPS[(val >> 3) % 4] | BPF_X, a, b, joff, 0));
        break;
    case 1:
        p.push_back(make(BPF_LDX | BPF_MEM | SIZES[(val >> 3) % 3], 0, a, s16((val >> 3) % 16 - 2), 0));
        break;
    case 2:
        p.push_back(make(BPF_JMP | ((val & 8) ? BPF_JEQ : BPF_JNE) | BPF_K, 5, 0, joff, 0));
        break;
    case 3:
        p.push_back(make(BPF_ALU64 | ((val & 0x80) ? BPF_SUB : BPF_ADD) | BPF_K, a, 0, 0, (val >> 3) % 16 - 4));
        break;
    default:
        p.push_back(make(BPF_ALU64 | BPF_MOV | BPF_X, (val & 8) ? 7 : 8, (val & 16) ? 2 : 4, 0, 0));
        break;
    }
}

void add_insn(std::vector<bpf_insn>& p, u8 kind, u8 regs, u8 val, bool pkt)
{
    u8 dst = regs & 0xf, src = regs >> 4;
    if (pkt && dst > 10) {
        add_pkt_insn(p, kind, regs, val);
        return;
    }
    // Mostly the ten general registers; R10 and beyond now and then.
    if (dst > 10)
        dst = dst % 10;
    if (src > 10)
        src = src % 11;
    s32 imm = s8(val);
    u8 w = kind % 100;
    if (w < 22) {
        p.push_back(make(BPF_ALU64 | ALU_OPS[val % 13] | BPF_K, dst, 0, 0, imm));
    } else if (w < 34) {
        p.push_back(make(BPF_ALU64 | ALU_OPS[val % 13] | BPF_X, dst, src, 0, 0));
    } else if (w < 42) {
        p.push_back(make(BPF_ALU | ALU_OPS[val % 13] | ((val & 0x80) ? BPF_X : BPF_K), dst, src, 0, imm));
    } else if (w < 62) {
        u8 cls = (val & 1) ? BPF_JMP32 : BPF_JMP;
        u8 srcbit = (val & 2) ? BPF_X : BPF_K;
        // The offset byte: a signed jump of a few instructions.
        p.push_back(make(cls | JMP_OPS[(val >> 2) % 11] | srcbit, dst, src, s16(s8(kind) % 8), imm >> 2));
    } else if (w < 66) {
        p.push_back(make(BPF_JMP | BPF_JA, 0, 0, s16(s8(val) % 8), 0));
    } else if (w < 72) {
        p.push_back(make(BPF_LDX | BPF_MEM | SIZES[val % 4], dst, src, s16(-8 * ((val >> 2) % 8 + 1)), 0));
    } else if (w < 76) {
        p.push_back(make(BPF_STX | BPF_MEM | SIZES[val % 4], dst, src, s16(-8 * ((val >> 2) % 8 + 1)), 0));
    } else if (w < 78) {
        p.push_back(make(BPF_ST | BPF_MEM | SIZES[val % 4], dst, 0, s16(-8 * ((val >> 2) % 8 + 1)), imm));
    } else if (w < 80) {
        p.push_back(make(BPF_STX | BPF_ATOMIC | ((val & 1) ? BPF_DW : BPF_W), dst, src, -8,
                         (val & 2) ? BPF_ADD | BPF_FETCH : BPF_CMPXCHG));
    } else if (w < 84) {
        p.push_back(make(BPF_LD | ((val & 1) ? BPF_IND : BPF_ABS) | SIZES[(val >> 1) % 3], 0, src, 0, imm & 0x3f));
    } else if (w < 90) {
        p.push_back(make(BPF_LD | BPF_IMM | BPF_DW, dst, 0, 0, s32(u32(imm) * 0x01010101u)));
        p.push_back(make(0, 0, 0, 0, (val & 1) ? -1 : 0));
    } else if (w < 93) {
        p.push_back(make(BPF_JMP | BPF_CALL, 0, 0, 0, val % 8));
    } else if (w < 94 && (regs & 0x40)) {
        // A map value as a helper's buffer: a lookup with a stack key, a
        // null check skipping the rest, then the value as the string of
        // strtol (a stack word for the result), the destination of a
        // string read, or the key and value of an update.
        p.push_back(make(BPF_LD | BPF_IMM | BPF_DW, 1, BPF_PSEUDO_MAP_FD, 0, 0));
        p.push_back(make(0, 0, 0, 0, 0));
        p.push_back(make(BPF_ALU64 | BPF_MOV | BPF_X, 2, 10, 0, 0));
        p.push_back(make(BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, -8));
        p.push_back(make(BPF_ST | BPF_MEM | BPF_DW, 10, 0, -8, 0));
        p.push_back(make(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem));
        size_t check = p.size();
        p.push_back(make(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 0, 0));
        switch (val % 3) {
        case 0:
            p.push_back(make(BPF_ALU64 | BPF_MOV | BPF_X, 1, 0, 0, 0));
            p.push_back(make(BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, (val >> 2) % 20));
            p.push_back(make(BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, 10));
            p.push_back(make(BPF_ALU64 | BPF_MOV | BPF_X, 4, 10, 0, 0));
            p.push_back(make(BPF_ALU64 | BPF_ADD | BPF_K, 4, 0, 0, -16 - 8 * ((val >> 6) & 1)));
            p.push_back(make(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_strtol));
            break;
        case 1:
            p.push_back(make(BPF_ALU64 | BPF_MOV | BPF_X, 1, 0, 0, 0));
            p.push_back(make(BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, (val >> 2) % 20));
            p.push_back(make(BPF_ALU64 | BPF_MOV | BPF_X, 3, 10, 0, 0));
            p.push_back(make(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_probe_read_kernel_str));
            break;
        default:
            p.push_back(make(BPF_ALU64 | BPF_MOV | BPF_X, 2, 0, 0, 0));
            p.push_back(make(BPF_ALU64 | BPF_MOV | BPF_X, 3, 0, 0, 0));
            p.push_back(make(BPF_ALU64 | BPF_ADD | BPF_K, 3, 0, 0, (val >> 2) % 4));
            p.push_back(make(BPF_LD | BPF_IMM | BPF_DW, 1, BPF_PSEUDO_MAP_FD, 0, 0));
            p.push_back(make(0, 0, 0, 0, 0));
            p.push_back(make(BPF_ALU64 | BPF_MOV | BPF_K, 4, 0, 0, 0));
            p.push_back(make(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_update_elem));
            break;
        }
        p[check].off = s16(p.size() - check - 1);
    } else if (w < 94) {
        // A helper call with its arguments set up: the map in R1, stack
        // buffers in R2 and R3 (or a size in R3), flags in R4.
        p.push_back(make(BPF_LD | BPF_IMM | BPF_DW, 1, BPF_PSEUDO_MAP_FD, 0, 0));
        p.push_back(make(0, 0, 0, 0, 0));
        p.push_back(make(BPF_ALU64 | BPF_MOV | BPF_X, 2, 10, 0, 0));
        p.push_back(make(BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, -8 * (regs % 4 + 1)));
        if (regs & 0x10) {
            p.push_back(make(BPF_ALU64 | BPF_MOV | BPF_X, 3, 10, 0, 0));
            p.push_back(make(BPF_ALU64 | BPF_ADD | BPF_K, 3, 0, 0, -8 * ((regs >> 2) % 4 + 1)));
        } else {
            p.push_back(make(BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, val % 24));
        }
        p.push_back(make(BPF_ALU64 | BPF_MOV | BPF_K, 4, 0, 0, 0));
        p.push_back(make(BPF_JMP | BPF_CALL, 0, 0, 0, HELPERS[val % (sizeof(HELPERS) / sizeof(HELPERS[0]))]));
    } else if (w < 95) {
        // A reference: a socket lookup or a ring-buffer record, released
        // right away or never.
        if (val & 1) {
            p.push_back(make(BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, 0));
            p.push_back(make(BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, 0));
            p.push_back(make(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_sk_lookup_tcp));
        } else {
            p.push_back(make(BPF_LD | BPF_IMM | BPF_DW, 1, BPF_PSEUDO_MAP_FD, 0, 0));
            p.push_back(make(0, 0, 0, 0, 0));
            p.push_back(make(BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, 8));
            p.push_back(make(BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, 0));
            p.push_back(make(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_ringbuf_reserve));
        }
        if (val & 2) {
            p.push_back(make(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2, 0));
            p.push_back(make(BPF_ALU64 | BPF_MOV | BPF_X, 1, 0, 0, 0));
            p.push_back(make(BPF_JMP | BPF_CALL, 0, 0, 0,
                             (val & 1) ? BPF_FUNC_sk_release : BPF_FUNC_ringbuf_discard));
        }
    } else if (w < 96) {
        // A spill of any width at any slot, then a fill.
        s16 off = s16(-8 * ((val >> 2) % 8 + 1) + (val & 3) * ((regs & 0x40) ? 1 : 2));
        p.push_back(make(BPF_STX | BPF_MEM | SIZES[val % 4], 10, src, off, 0));
        p.push_back(make(BPF_LDX | BPF_MEM | SIZES[(val >> 4) % 4], dst, 10, off, 0));
    } else if (w < 97) {
        // A call of the subprogram after the main program (aimed later).
        p.push_back(make(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, 0));
    } else if (w < 99) {
        // A sign-extending move: 8, 16 or 32 bits into 64, 8 or 16 into 32.
        static constexpr s16 SX64[] = {8, 16, 32}, SX32[] = {8, 16};
        if (val & 1)
            p.push_back(make(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, SX64[(val >> 1) % 3], 0));
        else
            p.push_back(make(BPF_ALU | BPF_MOV | BPF_X, dst, src, SX32[(val >> 1) % 2], 0));
    } else {
        p.push_back(make(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
    }
}

// Jumps land inside the main program (the first main_len instructions)
// and never in a 64-bit load's second slot; subprogram calls go to the
// first instruction after it.
void aim_jumps(std::vector<bpf_insn>& p, size_t main_len)
{
    std::vector<bool> second(p.size(), false);
    for (size_t i = 0; i + 1 < p.size(); i++)
        if (p[i].code == (BPF_LD | BPF_IMM | BPF_DW))
            second[++i] = true;
    for (size_t i = 0; i < p.size(); i++) {
        u8 cls = BPF_CLASS(p[i].code), op = BPF_OP(p[i].code);
        if (!second[i] && p[i].code == (BPF_JMP | BPF_CALL) && p[i].src_reg == BPF_PSEUDO_CALL) {
            p[i].imm = s32(s64(main_len) - s64(i) - 1);
            continue;
        }
        if (second[i] || (cls != BPF_JMP && cls != BPF_JMP32) || op == BPF_CALL || op == BPF_EXIT || i >= main_len)
            continue;
        s64 t = s64(i) + 1 + p[i].off;
        if (t < 0 || t >= s64(main_len))
            t = s64(main_len) - 1;
        while (t > 0 && second[size_t(t)])
            t--;
        p[i].off = s16(t - s64(i) - 1);
    }
}

void walk_once(const std::vector<bpf_insn>& insns, u32 type, bool pkt, bpf_map* map, bool root, bool every_point)
{
    auto* env = static_cast<bpf_verifier_env*>(kvzalloc(sizeof(bpf_verifier_env), GFP_KERNEL));
    if (!env)
        fail("no environment");
    env->bt.env = env;
    env->prog = bpf_prog_alloc(u32(bpf_prog_size(u32(insns.size()))), GFP_KERNEL);
    env->prog->len = u32(insns.size());
    env->prog->type = type;
    env->prog->aux->sleepable = type == BPF_PROG_TYPE_SYSCALL;
    memcpy(env->prog->insnsi, insns.data(), insns.size() * sizeof(bpf_insn));
    env->insn_aux_data =
        static_cast<bpf_insn_aux_data*>(kvzalloc(insns.size() * sizeof(bpf_insn_aux_data), GFP_KERNEL));
    for (u32 i = 0; i < insns.size(); i++)
        env->insn_aux_data[i].orig_idx = i;
    env->explored_states = static_cast<bpf_verifier_state_list**>(
        kvzalloc(insns.size() * sizeof(bpf_verifier_state_list*), GFP_KERNEL));
    env->ops = pkt ? &pkt_ops : bpf_prog_type_verifier_ops(type);
    env->bpf_capable = env->allow_ptr_leaks = env->allow_uninit_stack = root;
    env->bypass_spec_v1 = env->bypass_spec_v4 = root;
    env->test_state_freq = every_point;
    // Every map reference is to one map, of a type the input picks.
    env->used_maps[0] = map;
    env->used_map_cnt = 1;
    for (u32 i = 0; i < insns.size(); i++)
        if (insns[i].code == (BPF_LD | BPF_IMM | BPF_DW) && insns[i].src_reg == BPF_PSEUDO_MAP_FD)
            env->insn_aux_data[i].map_index = 0;

    int err = add_subprog_and_kfunc(env);
    if (!err)
        err = check_subprogs(env);
    if (!err)
        err = check_cfg(env);
    if (!err)
        err = do_check_main(env);
    if (env->cur_state || env->branch_head || env->branch_count || env->free_list)
        fail("a walk left states behind");
    for (u32 i = 0; i < insns.size(); i++)
        if (env->explored_states[i])
            fail("a walk left checkpoints behind");
    if (!err && env->insn_processed > BPF_COMPLEXITY_LIMIT_INSNS)
        fail("an accepted walk went past the budget");
    kvfree(env->explored_states);
    kvfree(env->insn_aux_data);
    __bpf_prog_free(env->prog);
    kvfree(env);
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    if (in->size < 1)
        return;
    // Six types with their own operations, and the packet program.
    bool pkt = in->data[0] % 7 == 6;
    u32 type = pkt ? BPF_PROG_TYPE_XDP : TYPES[in->data[0] % 7];
    std::vector<bpf_insn> p;
    for (size_t at = 1; at + 3 <= in->size && p.size() + 20 < MAX_INSNS; at += 3)
        add_insn(p, in->data[at], in->data[at + 1], in->data[at + 2], pkt);
    // R0 is set and the last instruction exits; a packet program first
    // loads its pointers (R2 start, R3 end, R4 meta, R5 the socket); the
    // subprogram returns its first argument or a constant.
    p.insert(p.begin(), make(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0));
    if (pkt)
        for (int r = 5; r >= 2; r--)
            p.insert(p.begin(), make(BPF_LDX | BPF_MEM | BPF_W, u8(r), 1, s16(4 * (r - 2)), 0));
    p.push_back(make(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
    size_t main_len = p.size();
    u8 last = in->data[in->size - 1];
    p.push_back(make(BPF_ALU64 | BPF_MOV | ((last & 1) ? BPF_X : BPF_K), 0, 1, 0, 0));
    if (last & 2)
        p.push_back(make(BPF_STX | BPF_MEM | BPF_DW, 10, 1, -8, 0));
    p.push_back(make(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
    aim_jumps(p, main_len);
    bool calls = false;
    for (size_t i = 0; i < main_len; i++)
        if (p[i].code == (BPF_JMP | BPF_CALL) && p[i].src_reg == BPF_PSEUDO_CALL)
            calls = true;
    // Without a call the subprogram is unreachable: it goes.
    if (!calls)
        p.resize(main_len);

    // The map: a hash, array, ring buffer, queue or program array.
    constexpr u32 MAP_TYPES[] = {BPF_MAP_TYPE_HASH, BPF_MAP_TYPE_ARRAY, BPF_MAP_TYPE_RINGBUF, BPF_MAP_TYPE_QUEUE,
                                 BPF_MAP_TYPE_PROG_ARRAY};
    auto* map = static_cast<bpf_map*>(kzalloc(sizeof(bpf_map), GFP_KERNEL));
    if (!map)
        fail("no map");
    u32 mt = MAP_TYPES[(in->data[0] >> 2) % 5];
    static const bpf_map_ops no_ops = {};
    map->map_type = mt;
    map->ops = bpf_map_type_ops(mt) ? bpf_map_type_ops(mt) : &no_ops;
    map->key_size = mt == BPF_MAP_TYPE_HASH ? 8 : (mt == BPF_MAP_TYPE_QUEUE || mt == BPF_MAP_TYPE_RINGBUF) ? 0 : 4;
    map->value_size = mt == BPF_MAP_TYPE_PROG_ARRAY ? 4 : mt == BPF_MAP_TYPE_RINGBUF ? 0 : 16;
    map->max_entries = mt == BPF_MAP_TYPE_RINGBUF ? 4096 : 4;
    map->map_flags = (in->data[0] & 0x80) ? BPF_F_RDONLY_PROG : 0;
    map->bypass_spec_v1 = true;
    bool backward = false;
    for (const bpf_insn& i : p) {
        u8 cls = BPF_CLASS(i.code), op = BPF_OP(i.code);
        if ((cls == BPF_JMP || cls == BPF_JMP32) && op != BPF_CALL && op != BPF_EXIT && i.off < 0)
            backward = true;
    }
    for (bool root : {true, false})
        for (bool every_point : {false, true})
            if (!(root && every_point && backward))
                walk_once(p, type, pkt, map, root, every_point);
    kfree(map);
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot([](void*) {});
    // Any warning of the walk is a finding.
    orvek::panic_on_warn = 1;
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
