// Memory access checks called directly on a state record: the refusals by
// base type with their messages, for a loader with and without CAP_BPF;
// what a load gives (narrow context fields, context pointers, frozen
// read-only map values, stack spills and fills); alignment of packet and
// stack accesses; the pointer-type record of an instruction; and the
// initialisation check of stack memory handed to helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <orvek/slab.h>

#include "state_env.h"
#include "verifier_internal.h"

namespace mem_test {

namespace {

using namespace state_test;

// A context of 16 readable bytes: [0, 8) scalars, [8, 12) a packet
// pointer field.
bool test_ctx_access(int off, int size, bpf_access_type type, const bpf_prog*, bpf_insn_access_aux* info)
{
    // Context writes are refused at any offset, as is an access that starts before 0 or ends after
    // 16.
    if (type != BPF_READ || off < 0 || off + size > 16)
        return false;
    // The pointer field can only be read whole; the register type handed back makes the loaded
    // value a packet pointer and not a scalar.
    if (off == 8) {
        if (size != 4)
            return false;
        info->reg_type = PTR_TO_PACKET;
        return true;
    }
    // The field is reported as wide as the access itself, so a 1-byte load is recorded with a
    // field size of 1.
    info->ctx_field_size = size;
    // Bytes 12 to 15 pass the range test above but are refused here, and so is a load that runs
    // from the scalars into the pointer field, such as 4 bytes at 6.
    return off + size <= 8;
}
// Only the access callback is provided; the other operations stay null.
const bpf_verifier_ops ctx_ops = {.is_valid_access = test_ctx_access};

// The storage behind maps that use direct_ops, shared by them all. It is longer than the 16-byte
// values the test declares.
u8 map_bytes[32];
int direct_addr(const bpf_map*, u64* imm, u32 off)
{
    // The offset is only checked; the address given is the start of the array whatever off is. A
    // load at offset 4 is expected to yield map_bytes + 4, so adding the offset is up to the
    // caller.
    if (off >= sizeof(map_bytes))
        return -EINVAL;
    *imm = u64(reinterpret_cast<unsigned long>(map_bytes));
    return 0;
}
const bpf_map_ops direct_ops = {.map_direct_value_addr = direct_addr};
// Without a direct address callback the contents of these maps cannot be looked up, so loads from
// them give no known constants.
const bpf_map_ops plain_map_ops = {};

// A map record owned by the test, with an optional special-field record.
struct test_map {
    bpf_map* map;
    btf_record* rec = nullptr;
    // The record starts zeroed, so it is not frozen and has no special fields until a test says
    // otherwise. Registers keep plain pointers to it, so a test_map is declared before the state
    // that refers to it and outlives it.
    test_map(u32 key_size, u32 value_size, u32 flags = 0, const bpf_map_ops* ops = &plain_map_ops)
    {
        map = static_cast<bpf_map*>(kzalloc(sizeof(bpf_map), GFP_KERNEL));
        map->ops = ops;
        map->map_type = BPF_MAP_TYPE_ARRAY;
        map->key_size = key_size;
        map->value_size = value_size;
        map->map_flags = flags;
    }
    // Appends a special field to the value layout. The record is made at the first call with room
    // for four fields, so a map may have at most four.
    void field(u32 type, u32 off, u32 size)
    {
        if (!rec)
            rec = static_cast<btf_record*>(kzalloc(sizeof(btf_record) + 4 * sizeof(btf_field), GFP_KERNEL));
        rec->fields[rec->cnt++] = btf_field{.offset = off, .size = size, .type = btf_field_type(type), .kptr = {}};
        // The mask gathers the kinds of field present, so it has to be kept in step with the
        // array.
        rec->field_mask |= type;
        map->record = rec;
    }
    ~test_map()
    {
        // The record and the map are separate allocations, and both belong to this object.
        kfree(rec);
        kfree(map);
    }
};

// Gives a register of the current frame a pointer type and a fixed offset, with a variable part of
// zero. It resets the register first, so map_ptr, range, mem_size and variable bounds have to be
// set after it.
void set_ptr(state_env& e, u32 regno, u32 type, s32 off = 0)
{
    bpf_reg_state* r = e.regs();
    mark_reg_known_zero(&e.env, r, regno);
    r[regno].type = type;
    r[regno].off = off;
}

// A pointer whose variable part lies in [lo, hi].
void set_var(bpf_reg_state* r, s64 lo, s64 hi)
{
    // tnum_range gives the smallest known-bits pattern that covers the range, which can be wider
    // than the range: [0, 7] becomes (0x0; 0x7), but [0, 8] becomes (0x0; 0xf).
    r->var_off = tnum_range(u64(lo), u64(hi));
    // A range that starts below zero has no useful bit pattern and wraps around as unsigned, so
    // both the bits and the unsigned bounds are left open.
    if (lo < 0)
        r->var_off = tnum_unknown;
    r->smin_value = lo;
    r->smax_value = hi;
    r->umin_value = lo < 0 ? 0 : u64(lo);
    r->umax_value = lo < 0 ? ~u64(0) : u64(hi);
    // The 32-bit bounds are left at their widest, which is true of any value.
    r->s32_min_value = S32_MIN;
    r->s32_max_value = S32_MAX;
    r->u32_min_value = 0;
    r->u32_max_value = U32_MAX;
}

void scalar(state_env& e, u32 regno) { mark_reg_unknown(&e.env, e.regs(), regno); }

// In a store dst is the base register and src the value; in a load src is the base and dst
// receives the result.
bpf_insn stx(u8 size, u8 dst, u8 src, short off) { return insn(BPF_STX | BPF_MEM | size, dst, src, off); }
bpf_insn ldx(u8 size, u8 dst, u8 src, short off) { return insn(BPF_LDX | BPF_MEM | size, dst, src, off); }
bpf_insn st(u8 size, u8 dst, short off, int imm) { return insn(BPF_ST | BPF_MEM | size, dst, 0, off, imm); }

// Runs a store or load the way the walk does: the base register is dst for
// stores and src for loads.
int run(state_env& e, bpf_insn i)
{
    // The last argument is the value register: the one to fill for a load, the one to read for a
    // store, or -1 when the value is an immediate.
    if (BPF_CLASS(i.code) == BPF_LDX)
        return e.access(i, i.src_reg, BPF_READ, i.dst_reg);
    return e.access(i, i.dst_reg, BPF_WRITE, BPF_CLASS(i.code) == BPF_ST ? -1 : i.src_reg);
}

TEST(MemAccess, Refusals)
{
    // All keys are 4 bytes. The values are 16 bytes, or 24 where a kptr occupies bytes 8 to 15
    // with plain data on both sides.
    test_map value(4, 16), key(4, 16), rdonly(4, 16, BPF_F_RDONLY_PROG), wronly(4, 16, BPF_F_WRONLY_PROG);
    test_map kptr(4, 24), lock(4, 16);
    kptr.field(BPF_KPTR_REF, 8, 8);
    test_map ukptr(4, 24);
    ukptr.field(BPF_KPTR_UNREF, 8, 8);
    lock.field(BPF_SPIN_LOCK, 0, 4);
    // Returns a setup step that points the register at the start of the value. The map is captured
    // by reference because test_map owns its memory and must not be copied.
    auto map_value = [](test_map& m, u32 regno = 3) {
        return [&m, regno](state_env& e) {
            set_ptr(e, regno, PTR_TO_MAP_VALUE);
            e.regs()[regno].map_ptr = m.map;
        };
    };
    // range is the number of packet bytes already proved present. The program type decides whether
    // packet writes are allowed at all.
    auto packet = [](int range, u32 type = BPF_PROG_TYPE_SCHED_CLS) {
        return [range, type](state_env& e) {
            e.env.prog->type = type;
            set_ptr(e, 3, PTR_TO_PACKET);
            e.regs()[3].range = range;
        };
    };
    // Leaves the context pointer, which R1 holds at the start, spilled in the top stack slot.
    auto spill_ctx = [](state_env& e) { ASSERT_EQ(run(e, stx(BPF_DW, 10, 1, -8)), 0); };
    struct row {
        const char* name;
        bool capable;
        // May be empty when the starting registers, R1 as context and R10 as frame pointer, are
        // enough.
        std::function<void(state_env&)> setup;
        bpf_insn i;
        int err;
        // Searched for as a part of the log, so a row may stop before the name of a type.
        const char* msg;
    };
    // Each row is built so that one rule alone refuses it. The plain stack rows show the limits:
    // -6 is not a multiple of the access size 4, offset 0 is already above the frame, and -520
    // lies below its 512 bytes.
    const row rows[] = {
        {"misaligned stack store", true, [](state_env& e) { scalar(e, 2); }, stx(BPF_W, 10, 2, -6), -EACCES,
         "misaligned stack access off (0x0; 0x0)+0+-6 size 4\n"},
        {"narrow fill of a spilled pointer", true, spill_ctx, ldx(BPF_W, 0, 10, -8), -EACCES,
         "invalid size of register fill\n"},
        {"narrow store over a spilled pointer", false,
         [spill_ctx](state_env& e) {
             // The spill has to come first, as it is the slot the 1-byte store would damage.
             // Overwriting part of a pointer would leave its other bytes behind as ordinary data.
             spill_ctx(e);
             scalar(e, 2);
         },
         stx(BPF_B, 10, 2, -8), -EACCES, "attempt to corrupt spilled pointer on stack\n"},
        {"narrow pointer spill", true, nullptr, stx(BPF_W, 10, 1, -8), -EACCES, "invalid size of register spill\n"},
        {"read below the tracked stack", false, [](state_env& e) { ASSERT_EQ(run(e, st(BPF_DW, 10, -8, 1)), 0); },
         ldx(BPF_DW, 0, 10, -16), -EACCES, "invalid read from stack R10 off=-16 size=8\n"},
        {"uninitialised read", false, [](state_env& e) { ASSERT_EQ(run(e, st(BPF_W, 10, -8, 1)), 0); },
         ldx(BPF_DW, 0, 10, -8), -EACCES, "invalid read from stack off -8+4 size 8\n"},
        {"store above the frame", true, [](state_env& e) { scalar(e, 2); }, stx(BPF_DW, 10, 2, 0), -EACCES,
         "invalid write to stack R10 off=0 size=8\n"},
        {"store below the frame", true, [](state_env& e) { scalar(e, 2); }, stx(BPF_DW, 10, 2, -520), -EACCES,
         "invalid write to stack R10 off=-520 size=8\n"},
        {"unbounded variable stack offset", true,
         [](state_env& e) {
             set_ptr(e, 9, PTR_TO_STACK, -64);
             // A variable maximum of 2^29 already counts as unbounded, whatever the fixed offset.
             set_var(&e.regs()[9], 0, s64(1) << 29);
             scalar(e, 2);
         },
         stx(BPF_B, 9, 2, 0), -EACCES, "invalid unbounded variable-offset write to stack R9\n"},
        {"variable store over uninitialised bytes", true,
         [](state_env& e) {
             // Having the capability would otherwise let the untouched slot pass. The store may
             // reach -16 to -9, and the message names the lowest of these bytes.
             e.env.allow_uninit_stack = false;
             set_ptr(e, 9, PTR_TO_STACK, -16);
             set_var(&e.regs()[9], 0, 7);
             scalar(e, 2);
         },
         stx(BPF_B, 9, 2, 0), -EINVAL, "uninit stack in range of var-offset write prohibited for !root; insn 0, off: -16"},
        {"variable store over a spilled pointer", false,
         [spill_ctx](state_env& e) {
             // The store may land anywhere from -8 to -1, which is exactly the slot holding the
             // pointer.
             spill_ctx(e);
             set_ptr(e, 9, PTR_TO_STACK, -8);
             set_var(&e.regs()[9], 0, 7);
             scalar(e, 2);
         },
         stx(BPF_B, 9, 2, 0), -EINVAL, "spilled ptr in range of var-offset stack write; insn 0, ptr off: -8"},
        {"variable stack read", false,
         [](state_env& e) {
             // The slot is written first, so that the refusal is about the variable offset and not
             // about missing data.
             ASSERT_EQ(run(e, st(BPF_DW, 10, -16, 0)), 0);
             set_ptr(e, 9, PTR_TO_STACK, -16);
             set_var(&e.regs()[9], 0, 7);
         },
         ldx(BPF_B, 0, 9, 0), -EACCES,
         "R9 variable offset stack access prohibited for !root, var_off=(0x0; 0x7)\n"},
        {"map value, negative minimum", true,
         [&](state_env& e) {
             // The variable range has to follow the pointer setup, which would reset it. Its
             // minimum of -1 would put the access before the value.
             map_value(value)(e);
             set_var(&e.regs()[3], -1, 4);
         },
         ldx(BPF_B, 0, 3, 0), -EACCES,
         "R3 min value is negative, either use unsigned index or do a if (index >=0) check.\n"},
        {"map value, unbounded", true,
         [&](state_env& e) {
             map_value(value)(e);
             set_var(&e.regs()[3], 0, s64(1) << 29);
         },
         ldx(BPF_B, 0, 3, 0), -EACCES, "R3 unbounded memory access, make sure to bounds check any such access\n"},
        {"map value, past the end", true, map_value(value), ldx(BPF_W, 0, 3, 13), -EACCES,
         "invalid access to map value, value_size=16 off=13 size=4\n"},
        {"map value, maximum past the end", true,
         [&](state_env& e) {
             // At the minimum the load ends at 0 + 1 + 4 = 5, inside the 16 bytes; at the maximum
             // it ends at 12 + 1 + 4 = 17, one too far. Only the second bound fails.
             map_value(value)(e);
             set_var(&e.regs()[3], 0, 12);
         },
         ldx(BPF_W, 0, 3, 1), -EACCES, "R3 max value is outside of the allowed memory range\n"},
        {"pointer stored into a map value", false, map_value(value), stx(BPF_DW, 3, 1, 0), -EACCES,
         "R1 leaks addr into map\n"},
        {"write into a read-only map", true,
         [&](state_env& e) {
             // The access is in range and stores a plain scalar, so only the flag of the map
             // stands in the way.
             map_value(rdonly)(e);
             scalar(e, 2);
         },
         stx(BPF_W, 3, 2, 0), -EACCES, "write into map forbidden, value_size=16 off=0 size=4\n"},
        {"read from a write-only map", true, map_value(wronly), ldx(BPF_W, 0, 3, 4), -EACCES,
         "read from map forbidden, value_size=16 off=4 size=4\n"},
        {"4-byte kptr load", true, map_value(kptr), ldx(BPF_W, 0, 3, 8), -EACCES,
         "kptr access size must be BPF_DW\n"},
        {"misaligned kptr load", true, map_value(kptr), ldx(BPF_W, 0, 3, 12), -EACCES,
         "kptr access misaligned expected=8 off=12\n"},
        {"store to a referenced kptr", true,
         [&](state_env& e) {
             // The value is null, which an unreferenced kptr field accepts; a referenced one takes
             // no direct store at all, since that would lose the reference it holds.
             map_value(kptr)(e);
             __mark_reg_known(&e.regs()[2], 0);
             e.regs()[2].type = SCALAR_VALUE;
         },
         stx(BPF_DW, 3, 2, 8), -EACCES, "store to referenced kptr disallowed\n"},
        {"atomic on a kptr", true,
         [&](state_env& e) {
             // The unreferenced kind is used here, so that the refusal comes from the instruction
             // mode and not from the rule against storing to a referenced kptr.
             map_value(ukptr)(e);
             scalar(e, 2);
         },
         insn(BPF_STX | BPF_ATOMIC | BPF_DW, 3, 2, 8, BPF_ADD), -EACCES,
         "kptr in map can only be accessed using BPF_MEM instruction mode\n"},
        {"non-zero immediate into a kptr", true, map_value(ukptr), st(BPF_DW, 3, 8, 1), -EACCES,
         "BPF_ST imm must be 0 when storing to kptr at off=8\n"},
        {"spin lock loaded directly", true, map_value(lock), ldx(BPF_W, 0, 3, 0), -EACCES,
         "bpf_spin_lock cannot be accessed directly by load/store\n"},
        {"map key write", true,
         [&](state_env& e) {
             // Four bytes at offset 0 fit the key exactly, so it is the write itself that is
             // refused.
             set_ptr(e, 3, PTR_TO_MAP_KEY);
             e.regs()[3].map_ptr = key.map;
             scalar(e, 2);
         },
         stx(BPF_W, 3, 2, 0), -EACCES, "write to change key R3 not allowed\n"},
        {"map key past the end", true,
         [&](state_env& e) {
             // The load would end at 4 + 4 = 8 in a key of 4 bytes.
             set_ptr(e, 3, PTR_TO_MAP_KEY);
             e.regs()[3].map_ptr = key.map;
         },
         ldx(BPF_W, 0, 3, 4), -EACCES, "invalid access to map key, key_size=4 off=4 size=4\n"},
        {"moved context pointer", true, [](state_env& e) { e.regs()[1].off = 4; }, ldx(BPF_W, 0, 1, 0), -EACCES,
         " ptr R1 off=4 disallowed\n"},
        {"context field out of range", true, nullptr, ldx(BPF_W, 0, 1, 40), -EACCES,
         "invalid bpf_context access off=40 size=4\n"},
        {"pointer stored into the context", false, nullptr, stx(BPF_DW, 1, 10, 0), -EACCES,
         "R10 leaks addr into ctx\n"},
        {"packet write in a read-only type", true, packet(8, BPF_PROG_TYPE_LWT_IN), st(BPF_B, 3, 0, 1), -EACCES,
         "cannot write into packet\n"},
        {"packet read past the range", true, packet(4), ldx(BPF_W, 0, 3, 2), -EACCES,
         "R3 offset is outside of the packet\n"},
        {"pointer stored into a packet", false, packet(8), stx(BPF_DW, 3, 10, 0), -EACCES,
         "R10 leaks addr into packet\n"},
        {"packet end dereferenced", true, [](state_env& e) { set_ptr(e, 3, PTR_TO_PACKET_END); },
         ldx(BPF_B, 0, 3, 0), -EACCES, "R3 invalid mem access '"},
        {"flow keys past the end", true, [](state_env& e) { set_ptr(e, 3, PTR_TO_FLOW_KEYS); },
         ldx(BPF_B, 0, 3, 56), -EACCES, "invalid access to flow keys off=56 size=1\n"},
        {"socket write", true,
         [](state_env& e) {
             set_ptr(e, 3, PTR_TO_SOCKET);
             scalar(e, 2);
         },
         stx(BPF_W, 3, 2, 0), -EACCES, "R3 cannot write into "},
        {"nullable map value", true,
         [&](state_env& e) {
             map_value(value)(e);
             // The pointer is the same as in the rows above except for the flag, which forbids any
             // access until the program has compared it with null.
             e.regs()[3].type = PTR_TO_MAP_VALUE | PTR_MAYBE_NULL;
         },
         ldx(BPF_W, 0, 3, 0), -EACCES, "R3 invalid mem access '"},
        {"read-only memory write", true,
         [](state_env& e) {
             // The 4 bytes fit the 8-byte region, which leaves the read-only flag as the cause.
             set_ptr(e, 3, PTR_TO_MEM | MEM_RDONLY);
             e.regs()[3].mem_size = 8;
             scalar(e, 2);
         },
         stx(BPF_W, 3, 2, 0), -EACCES, "R3 cannot write into "},
        {"memory past its size", true,
         [](state_env& e) {
             // The load would end at 6 + 4 = 10, beyond the 8 bytes.
             set_ptr(e, 3, PTR_TO_MEM);
             e.regs()[3].mem_size = 8;
         },
         ldx(BPF_W, 0, 3, 6), -EACCES, "invalid access to memory, mem_size=8 off=6 size=4\n"},
        {"buffer at a variable offset", true,
         [](state_env& e) {
             // A buffer takes constant offsets only, so even this small range of 0 to 3 is too
             // much.
             set_ptr(e, 3, PTR_TO_BUF | MEM_RDONLY);
             set_var(&e.regs()[3], 0, 3);
         },
         ldx(BPF_B, 0, 3, 0), -EACCES, "R3 invalid variable buffer offset: off=0, var_off=(0x0; 0x3)\n"},
        {"tracepoint buffer below its start", true, [](state_env& e) { set_ptr(e, 3, PTR_TO_TP_BUFFER); },
         ldx(BPF_B, 0, 3, -1), -EACCES, "R3 invalid tracepoint buffer access: off=-1, size=1\n"},
        {"map pointer", true,
         [&](state_env& e) {
             // This register points to the map object itself, not to one of its values. The error
             // differs from the other rows because the kind of access is not supported in this
             // configuration.
             set_ptr(e, 3, CONST_PTR_TO_MAP);
             e.regs()[3].map_ptr = value.map;
         },
         ldx(BPF_W, 0, 3, 0), -ENOTSUPP, "map_ptr access not supported without CONFIG_DEBUG_INFO_BTF\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // An access changes registers, stack slots and the instruction's record, so each row
        // starts from a state of its own.
        auto e_owner = make_env(r.capable, &ctx_ops);
        state_env& e = *e_owner;
        if (r.setup)
            r.setup(e);
        // A failed ASSERT inside a setup step only leaves that step, so the test has to stop here
        // to avoid judging a state that was not set up.
        if (testing::Test::HasFatalFailure())
            return;
        EXPECT_EQ(run(e, r.i), r.err);
        const std::string& log = verifier_log();
        EXPECT_NE(log.find(r.msg), std::string::npos) << log;
    }
}

TEST(MemAccess, LoadResults)
{
    {
        // A 1-byte context field is a scalar in [0, 255]; the field size
        // is kept for the rewriting.
        auto e_owner = make_env(false, &ctx_ops);
        state_env& e = *e_owner;
        ASSERT_EQ(run(e, ldx(BPF_B, 0, 1, 3)), 0);
        EXPECT_EQ(e.regs()[0].type, u32(SCALAR_VALUE));
        EXPECT_EQ(e.regs()[0].umax_value, 255u);
        EXPECT_EQ(e.regs()[0].smin_value, 0);
        EXPECT_EQ(e.ia(0).ctx_field_size, 1);
        // The highest context byte used is kept as an end offset: 3 + 1 = 4.
        EXPECT_EQ(e.aux.max_ctx_offset, 4u);
        // A pointer field gives a pointer with a known zero offset.
        ASSERT_EQ(run(e, ldx(BPF_W, 4, 1, 8)), 0);
        EXPECT_EQ(e.regs()[4].type, u32(PTR_TO_PACKET));
        EXPECT_TRUE(tnum_equals_const(e.regs()[4].var_off, 0));
        EXPECT_EQ(e.regs()[4].off, 0);
    }
    {
        // A frozen map that programs only read: constant offsets fold to
        // the bytes stored there, variable ones do not.
        for (size_t i = 0; i < sizeof(map_bytes); i++)
            map_bytes[i] = u8(0xf0 + i);
        // Folding needs a map that programs cannot write, that is frozen, and that can give a
        // direct address; the flag and the operations are set here, the freezing below.
        test_map m(4, 16, BPF_F_RDONLY_PROG, &direct_ops);
        m.map->frozen = true;
        auto e_owner = make_env(false);
        state_env& e = *e_owner;
        set_ptr(e, 3, PTR_TO_MAP_VALUE);
        e.regs()[3].map_ptr = m.map;
        ASSERT_EQ(run(e, ldx(BPF_W, 0, 3, 4)), 0);
        u32 w;
        // Copying the bytes gives the value in the byte order of the machine, as the folded load
        // does.
        std::memcpy(&w, map_bytes + 4, 4);
        EXPECT_TRUE(tnum_equals_const(e.regs()[0].var_off, w));
        // The last argument asks for sign extension: the byte 0xf2 at offset 2 is -14, so the
        // register holds it extended to all 64 bits.
        ASSERT_EQ(e.access(insn(BPF_LDX | BPF_MEMSX | BPF_B, 0, 3, 2), 3, BPF_READ, 0, true), 0);
        EXPECT_TRUE(tnum_equals_const(e.regs()[0].var_off, u64(s64(s8(map_bytes[2])))));
        ASSERT_EQ(run(e, ldx(BPF_DW, 0, 3, 8)), 0);
        u64 dw;
        std::memcpy(&dw, map_bytes + 8, 8);
        EXPECT_TRUE(tnum_equals_const(e.regs()[0].var_off, dw));
        // Every offset from 0 to 4 is in bounds, but no single byte can be named, so the result is
        // just an unknown scalar.
        set_var(&e.regs()[3], 0, 4);
        ASSERT_EQ(run(e, ldx(BPF_B, 0, 3, 0)), 0);
        EXPECT_FALSE(tnum_is_const(e.regs()[0].var_off));
        // Not frozen: no folding.
        m.map->frozen = false;
        // The pointer still has the variable range from above; it must be reset, or that range
        // would prevent the folding by itself.
        set_ptr(e, 3, PTR_TO_MAP_VALUE);
        e.regs()[3].map_ptr = m.map;
        ASSERT_EQ(run(e, ldx(BPF_W, 0, 3, 4)), 0);
        EXPECT_FALSE(tnum_is_const(e.regs()[0].var_off));
    }
    {
        // Null may always be stored into an unreferenced kptr field.
        test_map m(4, 24);
        m.field(BPF_KPTR_UNREF, 8, 8);
        auto e_owner = make_env(false);
        state_env& e = *e_owner;
        set_ptr(e, 3, PTR_TO_MAP_VALUE);
        e.regs()[3].map_ptr = m.map;
        // This sets the value alone, so the type is given separately. The known value zero is what
        // makes the scalar a null pointer.
        __mark_reg_known(&e.regs()[2], 0);
        e.regs()[2].type = SCALAR_VALUE;
        EXPECT_EQ(run(e, stx(BPF_DW, 3, 2, 8)), 0);
        EXPECT_EQ(run(e, st(BPF_DW, 3, 8, 0)), 0);
        // The bytes next to it are plain data.
        EXPECT_EQ(run(e, ldx(BPF_DW, 0, 3, 0)), 0);
        // The loads cover bytes 0 to 7 and 16 to 23, which touch the field at 8 to 15 on either
        // side without overlapping it.
        EXPECT_EQ(run(e, ldx(BPF_DW, 0, 3, 16)), 0);
    }
    {
        // With allow_ptr_leaks a pointer may be stored into a map value.
        test_map m(4, 16);
        auto e_owner = make_env(true);
        state_env& e = *e_owner;
        set_ptr(e, 3, PTR_TO_MAP_VALUE);
        e.regs()[3].map_ptr = m.map;
        // The same kind of store is refused as a leak in the table above, where the loader lacks
        // the capability.
        EXPECT_EQ(run(e, stx(BPF_DW, 3, 1, 8)), 0);
    }
}

TEST(MemAccess, PacketAlignment)
{
    auto e_owner = make_env(true);
    state_env& e = *e_owner;
    e.env.prog->type = BPF_PROG_TYPE_SCHED_CLS;
    // Alignment is made strict, so that the result does not depend on what the machine tolerates.
    e.env.strict_alignment = true;
    set_ptr(e, 3, PTR_TO_PACKET);
    e.regs()[3].range = 16;
    // With the 2-byte IP alignment, offset 2 is word aligned, 0 is not.
    EXPECT_EQ(run(e, ldx(BPF_W, 0, 3, 2)), 0);
    // The 2 bytes added for the IP header count towards the alignment: 2 + 0 is not a multiple of
    // 4, while the load at offset 2 above gives 2 + 2 = 4.
    EXPECT_EQ(run(e, ldx(BPF_W, 0, 3, 0)), -EACCES);
    EXPECT_NE(verifier_log().find("misaligned packet access off 2+(0x0; 0x0)+0+0 size 4\n"), std::string::npos)
        << verifier_log();
    // The accepted load at offset 2 with 4 bytes has its last byte at 2 + 4 - 1 = 5.
    EXPECT_GE(e.aux.max_pkt_offset, 5u);
    // A byte load passes at an odd variable offset.
    set_var(&e.regs()[3], 1, 1);
    e.regs()[3].var_off = tnum{1, 0};
    EXPECT_EQ(run(e, ldx(BPF_B, 0, 3, 0)), 0);
    // Bit 0 is known to be set and bit 1 is unknown, so the offset is 1 or 3; the upper bounds are
    // raised to 3 to agree with that.
    e.regs()[3].var_off = tnum{1, 2};
    e.regs()[3].umax_value = 3;
    e.regs()[3].smax_value = 3;
    EXPECT_EQ(run(e, ldx(BPF_B, 0, 3, 0)), 0);
    // A write in a type that may write packets notes it.
    e.regs()[3].var_off = tnum_const(0);
    // The bounds must be brought back to zero along with the known bits, or the register would
    // contradict itself.
    e.regs()[3].umin_value = e.regs()[3].umax_value = 0;
    e.regs()[3].smin_value = e.regs()[3].smax_value = 0;
    EXPECT_EQ(run(e, st(BPF_B, 3, 0, 7)), 0);
    EXPECT_TRUE(e.env.seen_direct_write);
}

TEST(MemAccess, PointerTypeRecord)
{
    auto e_owner = make_env(true);
    state_env& e = *e_owner;
    // The first call fills the empty record and an equal type then passes. A context access is
    // rewritten for its own pointer type, so the instruction cannot serve a stack pointer on
    // another path.
    EXPECT_EQ(save_aux_ptr_type(&e.env, PTR_TO_CTX, true), 0);
    EXPECT_EQ(save_aux_ptr_type(&e.env, PTR_TO_CTX, true), 0);
    EXPECT_EQ(save_aux_ptr_type(&e.env, PTR_TO_STACK, true), -EINVAL);
    EXPECT_NE(verifier_log().find("same insn cannot be used with different pointers\n"), std::string::npos);
    // Stack and map values may share an instruction.
    e.ia(0).ptr_type = PTR_TO_STACK;
    EXPECT_EQ(save_aux_ptr_type(&e.env, PTR_TO_MAP_VALUE, false), 0);
    // Typed pointers of two trust levels: a load becomes untrusted, a store
    // is refused.
    e.ia(0).ptr_type = PTR_TO_BTF_ID | PTR_TRUSTED;
    // The last argument tells whether differing trust may be merged. The merged record keeps the
    // weaker claim, so the load must cope with a bad pointer on either path.
    EXPECT_EQ(save_aux_ptr_type(&e.env, PTR_TO_BTF_ID, true), 0);
    EXPECT_EQ(e.ia(0).ptr_type, PTR_TO_BTF_ID | PTR_UNTRUSTED);
    EXPECT_EQ(save_aux_ptr_type(&e.env, PTR_TO_BTF_ID, false), -EINVAL);
}

TEST(StackSlots, SpillsAndFills)
{
    {
        // A pointer spilled at -8 comes back whole; without the speculation
        // bypass the spill is marked for sanitising.
        auto e_owner = make_env(false, &ctx_ops);
        state_env& e = *e_owner;
        // The id is set only so that the fill can show it restores the rest of the register's
        // state and not just its type.
        e.regs()[1].id = 3;
        ASSERT_EQ(run(e, stx(BPF_DW, 10, 1, -8)), 0);
        ASSERT_EQ(run(e, ldx(BPF_DW, 4, 10, -8)), 0);
        EXPECT_EQ(e.regs()[4].type, u32(PTR_TO_CTX));
        EXPECT_EQ(e.regs()[4].id, 3u);
        EXPECT_EQ(e.frame()->allocated_stack, 8u);
        EXPECT_TRUE(e.ia(0).sanitize_stack_spill);
        // The filled pointer can be used as the context.
        EXPECT_EQ(run(e, ldx(BPF_W, 0, 4, 0)), 0);
    }
    {
        // Immediate zero makes zero bytes; a non-zero immediate with CAP_BPF
        // a spilled constant; without CAP_BPF plain data.
        auto e_owner = make_env(true);
        state_env& e = *e_owner;
        ASSERT_EQ(run(e, st(BPF_DW, 10, -8, 0)), 0);
        // Slot 0 covers the bytes -8 to -1 and slot 1 the bytes -16 to -9; the checks below pick
        // slots by this order.
        for (u8 t : e.frame()->stack[0].slot_type)
            EXPECT_EQ(t, STACK_ZERO);
        ASSERT_EQ(run(e, ldx(BPF_DW, 0, 10, -8)), 0);
        EXPECT_TRUE(tnum_equals_const(e.regs()[0].var_off, 0));
        ASSERT_EQ(run(e, st(BPF_DW, 10, -16, 5)), 0);
        EXPECT_TRUE(is_spilled_scalar_reg(&e.frame()->stack[1]));
        EXPECT_TRUE(tnum_equals_const(e.frame()->stack[1].spilled_ptr.var_off, 5));
        ASSERT_EQ(run(e, ldx(BPF_DW, 0, 10, -16)), 0);
        EXPECT_TRUE(tnum_equals_const(e.regs()[0].var_off, 5));
        // The depth follows the lowest byte written, here -16.
        EXPECT_EQ(e.env.subprog_info[0].stack_depth, 16);
    }
    {
        auto n_owner = make_env(false);
        state_env& n = *n_owner;
        ASSERT_EQ(run(n, st(BPF_DW, 10, -8, 5)), 0);
        EXPECT_FALSE(is_spilled_reg(&n.frame()->stack[0]));
        EXPECT_EQ(n.frame()->stack[0].slot_type[0], STACK_MISC);
    }
    {
        // A bounded scalar spilled in 4 bytes: a 4-byte fill at the same
        // offset gives it back, a 2-byte one gives an unknown scalar.
        auto e_owner = make_env(true);
        state_env& e = *e_owner;
        scalar(e, 2);
        // The bound alone would leave the other ranges and the known bits untouched; the sync
        // below carries it over to them, so the value is seen to fit in 32 bits and can be tracked
        // through a 4-byte spill.
        e.regs()[2].umax_value = 1000;
        reg_bounds_sync(&e.regs()[2]);
        ASSERT_EQ(run(e, stx(BPF_W, 10, 2, -8)), 0);
        // The slot bytes are numbered downwards from the top: index 0 is byte -1 and index 7 is
        // byte -8. The store covers -8 to -5, which are indices 7 to 4, so index 3 was not
        // written.
        EXPECT_EQ(e.frame()->stack[0].slot_type[7], STACK_SPILL);
        EXPECT_EQ(e.frame()->stack[0].slot_type[3], STACK_INVALID);
        ASSERT_EQ(run(e, ldx(BPF_W, 0, 10, -8)), 0);
        EXPECT_EQ(e.regs()[0].umax_value, 1000u);
        // The load takes the upper two of the four spilled bytes, so the limit of 1000 says
        // nothing about it and only the width, 0xffff, remains.
        ASSERT_EQ(run(e, ldx(BPF_H, 0, 10, -6)), 0);
        EXPECT_EQ(e.regs()[0].umax_value, 0xffffu);
        // A completely unknown scalar is plain data.
        scalar(e, 2);
        ASSERT_EQ(run(e, stx(BPF_DW, 10, 2, -16)), 0);
        EXPECT_FALSE(is_spilled_reg(&e.frame()->stack[1]));
    }
    {
        // Without the speculation bypass a store over bytes not yet
        // written is marked for sanitising.
        auto e_owner = make_env(false);
        state_env& e = *e_owner;
        ASSERT_EQ(run(e, st(BPF_DW, 10, -8, 1)), 0);
        EXPECT_TRUE(e.ia(0).sanitize_stack_spill);
    }
}

TEST(StackSlots, CallerFrame)
{
    // A called function stores through a pointer into its caller's stack:
    // data may go there, a pointer to the callee's own stack may not.
    auto owner = make_env(true);
    state_env& e = *owner;
    bpf_func_state* callee = static_cast<bpf_func_state*>(kzalloc(sizeof(bpf_func_state), GFP_KERNEL));
    // The new frame has number 1, below the starting frame 0, and runs the same subprogram 0.
    init_func_state(&e.env, callee, 0, 1, 0);
    e.st->frame[1] = callee;
    // From here on the accesses and e.regs() refer to the callee's registers.
    e.st->curframe = 1;
    bpf_reg_state* r = callee->regs;
    mark_reg_known_zero(&e.env, r, 1);
    r[1].type = PTR_TO_STACK;
    // The frame number, not the register's own frame, decides whose stack is meant: R1 of the
    // callee points 16 bytes below the caller's frame top.
    r[1].frameno = 0;
    r[1].off = -16;
    __mark_reg_known(&r[2], 9);
    r[2].type = SCALAR_VALUE;
    EXPECT_EQ(run(e, stx(BPF_DW, 1, 2, 0)), 0);
    // The caller's stack grows to hold the slot at -16 and the callee's stays empty.
    EXPECT_EQ(e.st->frame[0]->allocated_stack, 16u);
    EXPECT_EQ(callee->allocated_stack, 0u);
    EXPECT_TRUE(is_spilled_scalar_reg(&e.st->frame[0]->stack[1]));
    // Offset 8 from -16 is the caller's slot at -8. A pointer to the callee's stack stored there
    // would outlive the frame it points into.
    EXPECT_EQ(run(e, stx(BPF_DW, 1, 10, 8)), -EINVAL);
    EXPECT_NE(verifier_log().find("cannot spill pointers to stack into stack frame of the caller\n"),
              std::string::npos)
        << verifier_log();
    // Its own stack takes the pointer.
    EXPECT_EQ(run(e, stx(BPF_DW, 10, 10, -8)), 0);
    // The spilled copy remembers which frame its pointer belongs to.
    EXPECT_EQ(callee->stack[0].spilled_ptr.frameno, 1u);
}

TEST(StackSlots, RangeInitialized)
{
    bpf_call_arg_meta meta{};
    {
        auto e_owner = make_env(false);
        state_env& e = *e_owner;
        // The register and the offset passed to the check have to agree, so both are -16 in the
        // calls below.
        set_ptr(e, 1, PTR_TO_STACK, -16);
        // Zero sizes only where allowed.
        EXPECT_EQ(check_stack_range_initialized(&e.env, 1, -16, 0, false, ACCESS_HELPER, nullptr), -EACCES);
        EXPECT_NE(verifier_log().find("invalid zero-sized read\n"), std::string::npos);
        // The next search should see only the message of its own call.
        verifier_log().clear();
        // A helper reading uninitialised stack is refused; one that only
        // writes there gets the size and register recorded.
        EXPECT_EQ(check_stack_range_initialized(&e.env, 1, -16, 16, false, ACCESS_HELPER, nullptr), -EACCES);
        EXPECT_NE(verifier_log().find("invalid indirect read from stack R1 off -16+0 size 16\n"), std::string::npos)
            << verifier_log();
        // Raw mode says that the helper fills the buffer and does not read it, so old contents do
        // not matter.
        meta.raw_mode = true;
        EXPECT_EQ(check_stack_range_initialized(&e.env, 1, -16, 16, false, ACCESS_HELPER, &meta), 0);
        EXPECT_EQ(meta.access_size, 16);
        EXPECT_EQ(meta.regno, 1);
        // The buffer counts as stack in use even though the program has not written it.
        EXPECT_EQ(e.frame()->allocated_stack, 16u);
    }
    {
        // Zero bytes and spilled scalars handed to a helper become plain
        // data; a spilled pointer is refused without allow_ptr_leaks.
        auto e_owner = make_env(false);
        state_env& e = *e_owner;
        ASSERT_EQ(run(e, st(BPF_DW, 10, -8, 0)), 0);
        ASSERT_EQ(run(e, stx(BPF_DW, 10, 1, -16)), 0);
        set_ptr(e, 2, PTR_TO_STACK, -8);
        EXPECT_EQ(check_stack_range_initialized(&e.env, 2, -8, 8, false, ACCESS_HELPER, nullptr), 0);
        // The helper gets the address and may write through it, so the bytes can no longer be
        // taken for zeros.
        EXPECT_EQ(e.frame()->stack[0].slot_type[0], STACK_MISC);
        set_ptr(e, 2, PTR_TO_STACK, -16);
        // Handing the slot over would let the helper read the context pointer as data.
        EXPECT_EQ(check_stack_range_initialized(&e.env, 2, -16, 8, false, ACCESS_HELPER, nullptr), -EACCES);
    }
    {
        auto r_owner = make_env(true);
        state_env& r = *r_owner;
        __mark_reg_known(&r.regs()[2], 7);
        r.regs()[2].type = SCALAR_VALUE;
        ASSERT_EQ(run(r, stx(BPF_DW, 10, 2, -8)), 0);
        set_ptr(r, 3, PTR_TO_STACK, -8);
        EXPECT_EQ(check_stack_range_initialized(&r.env, 3, -8, 8, false, ACCESS_HELPER, nullptr), 0);
        // The constant 7 was known before the call; after it the spilled copy must no longer claim
        // a value.
        EXPECT_FALSE(tnum_is_const(r.frame()->stack[0].spilled_ptr.var_off));
        EXPECT_EQ(r.frame()->stack[0].slot_type[7], STACK_MISC);
    }
    {
        // A 4-byte spill writes half its slot: the other half is not
        // initialised for a helper that reads it.
        auto r_owner = make_env(true);
        state_env& r = *r_owner;
        // Cleared so that bytes not written are refused despite the capability.
        r.env.allow_uninit_stack = false;
        __mark_reg_known(&r.regs()[2], 7);
        r.regs()[2].type = SCALAR_VALUE;
        ASSERT_EQ(run(r, stx(BPF_W, 10, 2, -8)), 0);
        ASSERT_TRUE(is_spilled_scalar_reg(&r.frame()->stack[0]));
        set_ptr(r, 3, PTR_TO_STACK, -8);
        EXPECT_EQ(check_stack_range_initialized(&r.env, 3, -8, 4, false, ACCESS_HELPER, nullptr), 0);
        // Bytes -8 to -5 were written, so the first missing one is the fifth, at -8 + 4, as the
        // message says.
        EXPECT_EQ(check_stack_range_initialized(&r.env, 3, -8, 8, false, ACCESS_HELPER, nullptr), -EACCES);
        EXPECT_NE(verifier_log().find("invalid indirect read from stack R3 off -8+4 size 8\n"), std::string::npos)
            << verifier_log();
    }
    {
        // At a variable offset a write-only buffer must be initialised too.
        auto e_owner = make_env(true);
        state_env& e = *e_owner;
        e.env.allow_uninit_stack = false;
        set_ptr(e, 1, PTR_TO_STACK, -16);
        // The start lies between -16 and -8, so the 8 bytes may fall anywhere from -16 to -1 and
        // none can be promised to be filled. That is why raw mode gives no exemption here.
        set_var(&e.regs()[1], 0, 8);
        // The first block left a size and a register in meta, which would hide whether this call
        // records anything.
        meta = {};
        meta.raw_mode = true;
        EXPECT_EQ(check_stack_range_initialized(&e.env, 1, -16, 8, false, ACCESS_HELPER, &meta), -EACCES);
        EXPECT_NE(verifier_log().find("invalid indirect read from stack R1 var_off (0x0; 0xf)+0 size 8\n"),
                  std::string::npos)
            << verifier_log();
        // Since the exemption was not used, no size is recorded for the helper to fill.
        EXPECT_EQ(meta.access_size, 0);
    }
}

}  // namespace
}  // namespace mem_test
