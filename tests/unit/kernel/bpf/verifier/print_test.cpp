// The verifier log's state lines: register type names, the register and
// stack-slot forms, the scratched masks and the continuation of an
// instruction's line.
#include <orvek/bpf_verifier.h>
#include <orvek/slab.h>
#include <orvek/tnum.h>

#include <gtest/gtest.h>

#include "btf_tables.h"
#include "state_env.h"
#include "verifier_internal.h"

namespace print_test {

namespace {

using namespace state_test;

std::string state_line(state_env& e, bool print_all = true)
{
    verifier_log().clear();
    print_verifier_state(&e.env, e.frame(), print_all);
    return verifier_log();
}

void clear_regs(state_env& e)
{
    for (int i = 0; i < MAX_BPF_REG; i++)
        e.regs()[i] = bpf_reg_state{};
}

void known(bpf_reg_state* r, u64 v)
{
    r->type = SCALAR_VALUE;
    r->var_off = tnum_const(v);
    r->smin_value = s64(v);
    r->smax_value = s64(v);
    r->umin_value = v;
    r->umax_value = v;
    r->s32_min_value = s32(v);
    r->s32_max_value = s32(v);
    r->u32_min_value = u32(v);
    r->u32_max_value = u32(v);
}

TEST(StatePrint, RegTypeNames)
{
    auto e = make_env(true);
    bpf_verifier_env* env = &e->env;
    EXPECT_STREQ(reg_type_str(env, NOT_INIT), "?");
    EXPECT_STREQ(reg_type_str(env, PTR_TO_STACK), "fp");
    EXPECT_STREQ(reg_type_str(env, PTR_TO_MAP_VALUE | PTR_MAYBE_NULL), "map_value_or_null");
    EXPECT_STREQ(reg_type_str(env, PTR_TO_BTF_ID | PTR_TRUSTED), "trusted_ptr_");
    EXPECT_STREQ(reg_type_str(env, PTR_TO_BTF_ID | PTR_TRUSTED | PTR_MAYBE_NULL), "trusted_ptr_or_null_");
    EXPECT_STREQ(reg_type_str(env, PTR_TO_MEM | MEM_RDONLY | MEM_RINGBUF | MEM_USER | MEM_PERCPU | MEM_RCU |
                                       PTR_UNTRUSTED | PTR_TRUSTED),
                 "rdonly_ringbuf_user_percpu_rcu_untrusted_trusted_mem");
    EXPECT_STREQ(reg_type_str(env, CONST_PTR_TO_DYNPTR | MEM_ALLOC | OBJ_RELEASE), "dynptr_ptr");
    EXPECT_STREQ(dynptr_type_str(4), "xdp");
    EXPECT_STREQ(dynptr_type_str(9), "<unknown>");
    EXPECT_STREQ(iter_state_str(2), "drained");
    EXPECT_STREQ(iter_state_str(3), "<unknown>");
}

TEST(StatePrint, Registers)
{
    auto e = make_env(true);
    clear_regs(*e);
    bpf_reg_state* r = e->regs();
    known(&r[1], 5);
    r[1].live = REG_LIVE_WRITTEN;
    EXPECT_EQ(state_line(*e), " R1_w=5\n");
    r[1].precise = true;
    EXPECT_EQ(state_line(*e), " R1_w=P5\n");
    r[1].live = REG_LIVE_READ64 | REG_LIVE_WRITTEN | REG_LIVE_DONE;
    r[1].precise = false;
    EXPECT_EQ(state_line(*e), " R1_rwD=5\n");
    clear_regs(*e);

    r[10].type = PTR_TO_STACK;
    r[10].var_off = tnum_const(0);
    EXPECT_EQ(state_line(*e), " R10=fp0\n");
    r[10].off = -16;
    EXPECT_EQ(state_line(*e), " R10=fp-16\n");
    clear_regs(*e);

    bpf_map* map = static_cast<bpf_map*>(kzalloc(sizeof(bpf_map), GFP_KERNEL));
    map->key_size = 4;
    map->value_size = 8;
    r[0].type = PTR_TO_MAP_VALUE | PTR_MAYBE_NULL;
    r[0].id = 1;
    r[0].map_ptr = map;
    r[0].var_off = tnum_const(0);
    r[0].live = REG_LIVE_WRITTEN;
    EXPECT_EQ(state_line(*e), " R0_w=map_value_or_null(id=1,off=0,ks=4,vs=8,imm=0)\n");
    clear_regs(*e);
    kfree(map);

    // [0, 255] and nothing else known.
    r[2].type = SCALAR_VALUE;
    r[2].var_off = tnum_range(0, 255);
    r[2].umax_value = 255;
    r[2].smax_value = 255;
    r[2].s32_max_value = 255;
    r[2].u32_max_value = 255;
    EXPECT_EQ(state_line(*e), " R2=scalar(umax=255,var_off=(0x0; 0xff))\n");
    // Every bound that differs, and the 32-bit unsigned ones as signed.
    r[2].var_off = tnum_unknown;
    r[2].smin_value = -7;
    r[2].smax_value = 100;
    r[2].umin_value = 3;
    r[2].umax_value = 1ull << 40;
    r[2].s32_min_value = -2;
    r[2].s32_max_value = 50;
    r[2].u32_min_value = 4;
    r[2].u32_max_value = 0xfffffff0u;
    r[2].id = 3;
    EXPECT_EQ(state_line(*e),
              " R2=scalar(id=3,smin=-7,smax=100,umin=3,umax=1099511627776,s32_min=-2,s32_max=50,u32_min=4,"
              "u32_max=-16)\n");
    clear_regs(*e);

    r[3].type = PTR_TO_PACKET;
    r[3].off = 14;
    r[3].range = 20;
    r[3].var_off = tnum_const(0);
    r[4].type = PTR_TO_CTX;
    r[4].var_off = tnum_const(0);
    r[4].ref_obj_id = 2;
    EXPECT_EQ(state_line(*e), " R3=pkt(off=14,r=20,imm=0) R4=ctx(ref_obj_id=2,off=0,imm=0)\n");
}

TEST(StatePrint, TypedPointers)
{
    auto e = make_env(true);
    clear_regs(*e);
    btf_table table;
    unsigned task = table.add(BTF_KIND_STRUCT, "task", 0, 8);
    orvek::btf* b = table.done();
    bpf_reg_state* r = e->regs();
    r[6].type = PTR_TO_BTF_ID | PTR_TRUSTED;
    r[6].btf = b;
    r[6].btf_id = task;
    r[6].var_off = tnum_const(0);
    EXPECT_EQ(state_line(*e), " R6=trusted_ptr_task(off=0,imm=0)\n");
    r[6].type = PTR_TO_BTF_ID | PTR_TRUSTED | PTR_MAYBE_NULL;
    EXPECT_EQ(state_line(*e), " R6=trusted_ptr_or_null_task(off=0,imm=0)\n");
    r[6].type = PTR_TO_BTF_ID | MEM_ALLOC | NON_OWN_REF;
    r[6].id = 4;
    EXPECT_EQ(state_line(*e), " R6=ptr_task(id=4,non_own_ref,off=0,imm=0)\n");
    clear_regs(*e);
}

TEST(StatePrint, StackSlots)
{
    auto e = make_env(true);
    clear_regs(*e);
    bpf_func_state* f = e->frame();
    kfree(f->stack);
    f->allocated_stack = 6 * BPF_REG_SIZE;
    f->stack = static_cast<bpf_stack_state*>(kcalloc(6, sizeof(bpf_stack_state), GFP_KERNEL));
    // Slot 0: half misc, half invalid.
    for (int j = 0; j < 4; j++)
        f->stack[0].slot_type[j] = STACK_MISC;
    // Slots 1 and 2: a local dynptr.
    for (int s = 1; s <= 2; s++)
        for (int j = 0; j < 8; j++)
            f->stack[s].slot_type[j] = STACK_DYNPTR;
    f->stack[2].spilled_ptr.dynptr.type = BPF_DYNPTR_TYPE_LOCAL;
    f->stack[2].spilled_ptr.live = REG_LIVE_WRITTEN;
    // Slot 3: a spilled known scalar; slot 4: a spilled pointer; slot 5 empty.
    for (int j = 0; j < 8; j++) {
        f->stack[3].slot_type[j] = STACK_SPILL;
        f->stack[4].slot_type[j] = STACK_SPILL;
    }
    known(&f->stack[3].spilled_ptr, 42);
    f->stack[3].spilled_ptr.precise = true;
    f->stack[4].spilled_ptr.type = PTR_TO_CTX;
    f->stack[4].spilled_ptr.live = REG_LIVE_READ32;
    EXPECT_EQ(state_line(*e), " fp-8=mmmm???? fp-24_w=dynptr_local fp-32=P42 fp-40_r=ctx\n");
    // Only scratched slots without print-all, and the masks are cleared.
    e->env.scratched_regs = 0;
    e->env.scratched_stack_slots = 1u << 3;
    EXPECT_EQ(state_line(*e, false), " fp-32=P42\n");
    EXPECT_EQ(e->env.scratched_stack_slots, 0u);
    EXPECT_EQ(state_line(*e, false), "\n");
}

TEST(StatePrint, FrameRefsAndCallbacks)
{
    auto e = make_env(true);
    clear_regs(*e);
    bpf_func_state* f = e->frame();
    f->frameno = 2;
    bpf_reference_state refs[3] = {{5, 0, 0}, {0, 0, 0}, {7, 0, 0}};
    f->acquired_refs = 3;
    f->refs = refs;
    f->in_callback_fn = true;
    f->in_async_callback_fn = true;
    EXPECT_EQ(state_line(*e), " frame2: refs=5,7 cb async_cb\n");
    f->acquired_refs = 0;
    f->refs = nullptr;
    f->frameno = 0;
    f->in_callback_fn = f->in_async_callback_fn = false;
}

TEST(StatePrint, InsnStateContinuesTheLine)
{
    auto e = make_env(true);
    clear_regs(*e);
    known(&e->regs()[1], 5);
    e->env.scratched_regs = 1u << 1;
    e->env.insn_idx = 7;
    // Something was written since the instruction's line: a new line.
    e->env.prev_log_pos = 0;
    verifier_log().clear();
    print_insn_state(&e->env, e->frame());
    EXPECT_EQ(verifier_log(), "7: R1=5\n");
    // Nothing written since a 20-character line: its end is taken back and
    // the state follows after 19 spaces and ";".
    e->env.scratched_regs = 1u << 1;
    e->env.log.end_pos = 20;
    e->env.prev_log_pos = 20;
    e->env.prev_insn_print_pos = 20;
    verifier_log().clear();
    print_insn_state(&e->env, e->frame());
    EXPECT_EQ(verifier_log(), std::string(19, ' ') + "; R1=5\n");
    e->env.log.end_pos = 0;
}

}  // namespace
}  // namespace print_test
