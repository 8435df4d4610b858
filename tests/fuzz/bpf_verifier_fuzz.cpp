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
//
// The root and the nobody walk without the every-point flag of a packet,
// socket-filter or syscall program go on through the passes after the
// walk, as a load does, and what they accept runs in the interpreter on a
// real map (its values seen through the map's own lookups) and an exactly
// sized context (the packet type's four words and its packet, a socket
// buffer on a socket, the syscall type's 64 KiB).
// Every load, store and atomic access of the run, and every memory
// argument of a helper call (keys and values of the map's size, buffers of
// the size passed, fixed-size buffers, strings up to their terminating
// zero), must lie in an object the program may reach: its frame (the
// subprogram's stack depth below its frame pointer) or a caller's, the
// context, the packet from its metadata to its end, a value of the map, a
// ring-buffer record it reserved. Anything else is a finding, reported
// with the instruction and the address; the sanitizer sees the accesses
// past an allocation's end.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include <orvek/bpf_interp_hook.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_protos.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/rcupdate.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/workqueue.h>
#include <orvek/panic.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>

#include "fuzz_boot.h"
#include "fuzz_support.h"
#include "verifier_internal.h"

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


// ---- Runs of accepted programs under the access hook ----

struct object {
    uintptr_t lo, hi;  // [lo, hi)
};

struct run_state {
    const bpf_prog* prog;
    bpf_map* map;
    const bpf_verifier_env* env;
    std::vector<object> frames;
    // The other objects by start; one seen again with a larger end keeps
    // the larger.
    std::map<uintptr_t, uintptr_t> objects;
    std::unordered_map<uintptr_t, const bpf_func_proto*> protos;
    u64 reserve_size;
};

run_state* active;

[[noreturn]] void finding(const bpf_insn* insn, const char* what, uintptr_t addr, u64 size)
{
    const bpf_prog* prog = active->prog;
    long idx = insn - prog->insnsi;
    std::fprintf(stderr, "bpf_verifier: %s at instruction %ld (code %02x, off %d): %llu bytes at %#lx\n", what, idx,
                 insn->code, insn->off, static_cast<unsigned long long>(size), static_cast<unsigned long>(addr));
    std::abort();
}

void add_object(uintptr_t lo, uintptr_t hi)
{
    uintptr_t& end = active->objects[lo];
    end = max(end, hi);
}

// The object [addr, addr + size) lies in, if any: end is set to its end.
bool reachable(uintptr_t addr, u64 size, uintptr_t* end = nullptr)
{
    for (const object& o : active->frames)
        if (addr >= o.lo && addr < o.hi && size <= u64(o.hi - addr)) {
            if (end)
                *end = o.hi;
            return true;
        }
    auto it = active->objects.upper_bound(addr);
    while (it != active->objects.begin()) {
        --it;
        if (addr < it->second && size <= u64(it->second - addr)) {
            if (end)
                *end = it->second;
            return true;
        }
    }
    return false;
}

// The map's values as its own lookups give them: every element of an
// array, every present key of a hash.
void note_map_values()
{
    bpf_map* map = active->map;
    if (!map->ops->map_lookup_elem || !map->value_size)
        return;
    rcu_read_lock();
    if (map->map_type == BPF_MAP_TYPE_ARRAY) {
        for (u32 k = 0; k < map->max_entries; k++)
            if (void* v = map->ops->map_lookup_elem(map, &k))
                add_object(uintptr_t(v), uintptr_t(v) + map->value_size);
    } else if (map->map_type == BPF_MAP_TYPE_HASH && map->ops->map_get_next_key) {
        u64 key = 0, next = 0;
        void* prev = nullptr;
        for (u32 n = 0; n <= map->max_entries && !map->ops->map_get_next_key(map, prev, &next); n++) {
            key = next;
            prev = &key;
            if (void* v = map->ops->map_lookup_elem(map, &key))
                add_object(uintptr_t(v), uintptr_t(v) + map->value_size);
        }
    }
    rcu_read_unlock();
}

void hook_enter(const bpf_insn* insn, uintptr_t fp)
{
    // The subprogram starting here gives the frame's depth.
    long idx = insn - active->prog->insnsi;
    u32 depth = MAX_BPF_STACK;
    for (u32 i = 0; i < active->env->subprog_cnt; i++)
        if (active->env->subprog_info[i].start == u32(idx))
            depth = active->env->subprog_info[i].stack_depth;
    if (idx == 0)
        depth = max(depth == MAX_BPF_STACK ? 0u : depth, active->prog->aux->stack_depth);
    active->frames.push_back({fp - depth, fp});
}

void hook_leave(const bpf_insn*) { active->frames.pop_back(); }

void hook_access(const bpf_insn* insn, uintptr_t addr, u32 size, bool write)
{
    if (!reachable(addr, size))
        finding(insn, write ? "a store outside every object" : "a load outside every object", addr, size);
}

// A helper's string argument: inside an object, and terminated in it.
void check_string(const bpf_insn* insn, uintptr_t p)
{
    uintptr_t end;
    if (!reachable(p, 1, &end))
        finding(insn, "a helper's string outside every object", p, 1);
    if (!memchr(reinterpret_cast<const void*>(p), 0, end - p))
        finding(insn, "a helper's string unterminated in its object", p, end - p);
}

void hook_call(const bpf_insn* insn, uintptr_t fn, const u64* regs)
{
    auto it = active->protos.find(fn);
    if (it == active->protos.end())
        return;
    const bpf_func_proto* proto = it->second;
    const bpf_map* map = active->map;
    for (int i = 0; i < 5; i++) {
        u32 t = proto->arg_type[i];
        uintptr_t p = uintptr_t(regs[BPF_REG_1 + i]);
        u64 size = 0;
        switch (base_type(t)) {
        case ARG_PTR_TO_MAP_KEY:
            size = map->key_size;
            break;
        case ARG_PTR_TO_MAP_VALUE:
            size = map->value_size;
            break;
        case ARG_PTR_TO_MEM:
            if (t & MEM_FIXED_SIZE)
                size = proto->arg_size[i];
            else if (i < 4 && (base_type(proto->arg_type[i + 1]) == ARG_CONST_SIZE ||
                               base_type(proto->arg_type[i + 1]) == ARG_CONST_SIZE_OR_ZERO))
                size = regs[BPF_REG_2 + i];
            break;
        case ARG_PTR_TO_CONST_STR:
            check_string(insn, p);
            continue;
        default:
            continue;
        }
        if (!size || (!p && (t & PTR_MAYBE_NULL)))
            continue;
        if (!reachable(p, size))
            finding(insn, "a helper's memory argument outside every object", p, size);
    }
    if (proto == &bpf_ringbuf_reserve_proto)
        active->reserve_size = regs[BPF_REG_2];
}

void hook_ret(const bpf_insn*, uintptr_t fn, const u64* regs)
{
    auto it = active->protos.find(fn);
    if (it != active->protos.end() && it->second == &bpf_ringbuf_reserve_proto && regs[BPF_REG_0])
        add_object(uintptr_t(regs[BPF_REG_0]), uintptr_t(regs[BPF_REG_0] + active->reserve_size));
    // An update may have added a value.
    note_map_values();
}

const bpf_interp_hooks_ops access_hooks = {
    .enter = hook_enter, .leave = hook_leave, .access = hook_access, .call = hook_call, .ret = hook_ret};

// The helpers the program's calls may aim at: those of the type's table,
// and the map's own operations that calls on a known map are aimed at.
void collect_protos(run_state& st, const bpf_verifier_env* env)
{
    if (env->ops->get_func_proto)
        for (u32 id = 1; id < __BPF_FUNC_MAX_ID; id++)
            if (const bpf_func_proto* proto = env->ops->get_func_proto(id, env->prog))
                st.protos.emplace(uintptr_t(proto->func), proto);
    const bpf_map_ops* ops = st.map->ops;
    st.protos[uintptr_t(ops->map_lookup_elem)] = &bpf_map_lookup_elem_proto;
    st.protos[uintptr_t(ops->map_update_elem)] = &bpf_map_update_elem_proto;
    st.protos[uintptr_t(ops->map_delete_elem)] = &bpf_map_delete_elem_proto;
    st.protos[uintptr_t(ops->map_push_elem)] = &bpf_map_push_elem_proto;
    st.protos[uintptr_t(ops->map_pop_elem)] = &bpf_map_pop_elem_proto;
    st.protos[uintptr_t(ops->map_peek_elem)] = &bpf_map_peek_elem_proto;
    st.protos.erase(0);
}

// The passes after the walk, as a load runs them; 0 when the program is
// ready to run.
int after_walk(bpf_verifier_env* env, bool root)
{
    int ret = check_max_stack_depth(env);
    if (!ret)
        ret = optimize_bpf_loop(env);
    if (root) {
        if (!ret)
            opt_hard_wire_dead_code_branches(env);
        if (!ret)
            ret = opt_remove_dead_code(env);
        if (!ret)
            ret = opt_remove_nops(env);
    } else if (!ret) {
        sanitize_dead_code(env);
    }
    if (!ret)
        ret = convert_ctx_accesses(env);
    if (!ret)
        ret = do_misc_fixups(env);
    if (!ret) {
        bpf_attr attr{};
        ret = opt_subreg_zext_lo32_rnd_hi32(env, &attr);
        env->prog->aux->verifier_zext = bpf_jit_needs_zext() ? !ret : false;
    }
    if (!ret)
        ret = fixup_call_args(env);
    return ret;
}

// Runs the accepted program once on the map and a context of its type
// (the packet program's words over a packet of the input's bytes, or the
// syscall type's buffer) with the access hook set.
void run_accepted(bpf_verifier_env* env, u32 type, bool pkt, bpf_map* map, const fuzz_input* in)
{
    bpf_prog* prog = env->prog;
    bpf_func_t entry = bpf_interpreter_entry(max(prog->aux->stack_depth, u32(env->subprog_info[0].stack_depth)));
    if (!entry)
        fail("an accepted program has no interpreter entry");
    run_state st{};
    st.prog = prog;
    st.map = map;
    st.env = env;
    collect_protos(st, env);
    active = &st;
    note_map_values();

    u8* buf = nullptr;
    void* ctx;
    u32 words[4] = {};
    sk_buff* skb = nullptr;
    sock* sk = nullptr;
    if (type == BPF_PROG_TYPE_SOCKET_FILTER) {
        // A packet of up to 64 input bytes on a socket (its fields zero)
        // and no device: the record, its buffer with the shared info
        // behind it, and the socket.
        size_t len = in->size > 1 ? in->data[1] % 65 : 0;
        skb = alloc_skb(unsigned(len + 64), GFP_KERNEL);
        sk = static_cast<sock*>(kzalloc(sizeof(sock), GFP_KERNEL));
        if (!skb)
            fail("no socket buffer");
        if (!sk)
            fail("no socket");
        skb_reserve(skb, 32);
        u8* data = static_cast<u8*>(skb_put(skb, unsigned(len)));
        for (size_t i = 0; i < len; i++)
            data[i] = in->data[(i + 2) % in->size];
        skb->sk = sk;
        add_object(uintptr_t(skb), uintptr_t(skb + 1));
        add_object(uintptr_t(skb->head), uintptr_t(skb_end_pointer(skb)) + sizeof(skb_shared_info));
        add_object(uintptr_t(sk), uintptr_t(sk + 1));
        ctx = skb;
    } else if (pkt) {
        // 8 bytes of metadata, then a packet of up to 64 bytes.
        constexpr size_t META = 8;
        size_t len = in->size > 1 ? in->data[1] % 65 : 0;
        buf = static_cast<u8*>(kmalloc(META + len + 1, GFP_KERNEL));
        if (!buf)
            fail("no packet");
        for (size_t i = 0; i < META + len; i++)
            buf[i] = in->data[(i + 2) % in->size];
        words[0] = u32(uintptr_t(buf + META));
        words[1] = u32(uintptr_t(buf + META + len));
        words[2] = u32(uintptr_t(buf));
        add_object(uintptr_t(buf), uintptr_t(buf + META + len));
        add_object(uintptr_t(words), uintptr_t(words + 4));
        ctx = words;
    } else {
        constexpr size_t CTX = 65536;
        buf = static_cast<u8*>(kvzalloc(CTX, GFP_KERNEL));
        if (!buf)
            fail("no context");
        add_object(uintptr_t(buf), uintptr_t(buf + CTX));
        ctx = buf;
    }
    bpf_interp_hooks = &access_hooks;
    entry(ctx, prog->insnsi);
    bpf_interp_hooks = nullptr;
    if (!st.frames.empty())
        fail("a run left frames behind");
    active = nullptr;
    if (skb) {
        skb->sk = nullptr;
        kfree_skb(skb);
        kfree(sk);
    } else if (pkt) {
        kfree(buf);
    } else {
        kvfree(buf);
    }
}

void walk_once(const std::vector<bpf_insn>& insns, u32 type, bool pkt, bpf_map* map, bool root, bool every_point,
               const fuzz_input* in)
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
    env->explored_states = nullptr;
    // Accepted packet, socket-filter and syscall programs run (the other
    // types' contexts need devices and sockets not made here).
    if (!err && !every_point && (pkt || type == BPF_PROG_TYPE_SYSCALL || type == BPF_PROG_TYPE_SOCKET_FILTER) &&
        !after_walk(env, root))
        run_accepted(env, type, pkt, map, in);
    kvfree(env->insn_aux_data);
    // Tail calls on a known slot had the map track the program.
    if (map->ops->map_poke_untrack)
        map->ops->map_poke_untrack(map, env->prog->aux);
    __bpf_prog_free(env->prog);
    kvfree(env);
}

// A map of the type with the key and value sizes the generator's set-ups
// use, made by the type's own allocation.
bpf_map* make_map(u32 mt, u32 flags)
{
    const bpf_map_ops* ops = bpf_map_type_ops(mt);
    if (!ops || !ops->map_alloc)
        fail("a map type without operations");
    bpf_attr attr{};
    attr.map_create.map_type = mt;
    attr.map_create.key_size = mt == BPF_MAP_TYPE_HASH ? 8 : (mt == BPF_MAP_TYPE_QUEUE || mt == BPF_MAP_TYPE_RINGBUF) ? 0 : 4;
    attr.map_create.value_size = mt == BPF_MAP_TYPE_PROG_ARRAY ? 4 : mt == BPF_MAP_TYPE_RINGBUF ? 0 : 16;
    attr.map_create.max_entries = mt == BPF_MAP_TYPE_RINGBUF ? 4096 : 4;
    attr.map_create.map_flags = flags;
    bpf_map* map = nullptr;
    // A type that takes no read-only flag gets none.
    for (u32 f : {flags, 0u}) {
        attr.map_create.map_flags = f;
        if (ops->map_alloc_check && ops->map_alloc_check(&attr))
            continue;
        map = ops->map_alloc(&attr);
        if (!IS_ERR_OR_NULL(map))
            break;
        map = nullptr;
    }
    if (!map)
        fail("no map");
    map->ops = ops;
    map->bypass_spec_v1 = true;
    return map;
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
    u32 mt = MAP_TYPES[(in->data[0] >> 2) % 5];
    bpf_map* map = make_map(mt, (in->data[0] & 0x80) ? BPF_F_RDONLY_PROG : 0);
    // Map references load the map's address, as after their resolution.
    for (size_t i = 0; i + 1 < p.size(); i++)
        if (p[i].code == (BPF_LD | BPF_IMM | BPF_DW) && p[i].src_reg == BPF_PSEUDO_MAP_FD) {
            p[i].imm = s32(u32(uintptr_t(map)));
            p[++i].imm = 0;
        }
    bool backward = false;
    for (const bpf_insn& i : p) {
        u8 cls = BPF_CLASS(i.code), op = BPF_OP(i.code);
        if ((cls == BPF_JMP || cls == BPF_JMP32) && op != BPF_CALL && op != BPF_EXIT && i.off < 0)
            backward = true;
    }
    for (bool root : {true, false})
        for (bool every_point : {false, true})
            if (!(root && every_point && backward))
                walk_once(p, type, pkt, map, root, every_point, in);
    map->ops->map_free(map);
    // What the map and the runs freed after a grace period, and the
    // allocator caches the map's free hands to work, go with the input.
    rcu_barrier();
    flush_workqueue(system_unbound_wq);
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Socket filters run on socket buffers from the buffer caches.
    fuzz::boot([](void*) { orvek::skb_init(); });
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
