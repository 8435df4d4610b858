// Prototypes and typed contexts on small type tables: the distilled
// function model, the extension type match, the subprogram argument
// checks and a global function's argument registers, the context of
// tracing-style programs, no-cast aliases, trusted nested fields, the
// special fields of allocated objects, loads and stores through typed
// pointers, and the loads, stores and type match of kptr fields.
#include <gtest/gtest.h>

#include <orvek/btf.h>
#include <orvek/errno.h>
#include <orvek/slab.h>

#include "btf_tables.h"
#include "pass_env.h"

namespace btf_proto_test {

namespace {

using namespace pass_test;

// Builds small BTF tables by hand, runs the verifier's type code on them and compares both the
// results and the exact log text. A test adds its records, calls done() to get the btf object,
// then points an environment or a register at it and calls the function under test. The log is one
// buffer shared by the tests, so it is cleared, directly or through test_log(), where older text
// would get in the way. Environments only borrow tables and states, so those pointers are taken
// out again before the environment is destroyed.
constexpr unsigned INT_SIGNED = 0x01000020;  // signed, 32 bits
// The low byte is the width in bits, and no encoding bit is set in the high byte, so this is a
// plain unsigned integer.
constexpr unsigned INT_U8 = 0x00000008;

// The records many of the tests start from. add() returns the new record's id, which other records
// use to refer to it, so i32 has to be added before ptr_i32. The structs s16 and s20 have a size
// but no members, which is enough where only the size counts.
struct types {
    btf_table t;
    unsigned i32, u8, ptr_i32, s16, s20;
    types()
    {
        i32 = t.add(BTF_KIND_INT, "int", 0, 4, {INT_SIGNED});
        u8 = t.add(BTF_KIND_INT, "u8", 0, 1, {INT_U8});
        ptr_i32 = t.add(BTF_KIND_PTR, "", 0, i32);
        s16 = t.add(BTF_KIND_STRUCT, "s16", 0, 16);
        s20 = t.add(BTF_KIND_STRUCT, "s20", 0, 20);
    }
    // A prototype returning ret with the given parameter types.
    unsigned proto(unsigned ret, const std::vector<unsigned>& params)
    {
        // In BTF a parameter is a pair of name offset and type id. Names are left at 0, so the
        // parameters {i32, s16} become the words 0, i32, 0, s16 with a count of 2.
        std::vector<unsigned> extra;
        for (unsigned p : params) {
            extra.push_back(0);
            extra.push_back(p);
        }
        return t.add(BTF_KIND_FUNC_PROTO, "", unsigned(params.size()), ret, extra);
    }
};

// Returns the one static log with its level switched on, and empties the text buffer. Since tests
// call it in the argument list, the buffer is already empty when the tested function runs, and
// what is read afterwards comes from that call.
bpf_verifier_log* test_log()
{
    static bpf_verifier_log log{};
    log.level = BPF_LOG_LEVEL1;
    verifier_log().clear();
    return &log;
}

TEST(DistillProto, SizesFlagsAndRefusals)
{
    types ty;
    unsigned good = ty.proto(ty.i32, {ty.i32, ty.s16, ty.ptr_i32});
    // A struct passed by value may have up to 16 bytes: s16 just fits in the prototype above,
    // while s20 does not.
    unsigned big = ty.proto(ty.i32, {ty.s20});
    unsigned ret_struct = ty.proto(ty.s16, {ty.i32});
    // A type id of 0 in the last place stands for variable arguments. In an earlier place, as in
    // the next prototype, it is a malformed void argument.
    unsigned varargs = ty.proto(ty.i32, {ty.i32, 0});
    unsigned void_arg = ty.proto(ty.i32, {0, ty.i32});
    // Twelve arguments are the most a model can hold, so thirteen is the first count refused.
    unsigned twelve = ty.proto(0, std::vector<unsigned>(12, ty.u8));
    unsigned thirteen = ty.proto(ty.i32, std::vector<unsigned>(13, ty.i32));
    btf* b = ty.t.done();

    btf_func_model m{};
    ASSERT_EQ(btf_distill_func_proto(test_log(), b, btf_type_by_id(b, good), "f", &m), 0) << verifier_log();
    EXPECT_EQ(m.nr_args, 3);
    EXPECT_EQ(std::vector<int>(m.arg_size, m.arg_size + 3), (std::vector<int>{4, 16, 4}));
    // Flag 2 marks a signed integer and 1 a struct passed by value. The pointer has neither, and
    // its size of 4 above is that of a 32-bit pointer.
    EXPECT_EQ(std::vector<int>(m.arg_flags, m.arg_flags + 3), (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(m.ret_size, 4);
    EXPECT_EQ(m.ret_flags, 2);

    ASSERT_EQ(btf_distill_func_proto(test_log(), b, btf_type_by_id(b, twelve), "f", &m), 0) << verifier_log();
    EXPECT_EQ(m.nr_args, 12);
    EXPECT_EQ(m.ret_size, 0);
    EXPECT_EQ(m.arg_size[11], 1);
    EXPECT_EQ(m.arg_flags[11], 0);

    // With no prototype the model falls back to five arguments of 8 bytes and an 8-byte result,
    // one argument for each of the registers R1 to R5.
    ASSERT_EQ(btf_distill_func_proto(test_log(), b, nullptr, "f", &m), 0);
    EXPECT_EQ(m.nr_args, 5);
    EXPECT_EQ(m.ret_size, 8);
    EXPECT_EQ(m.arg_size[4], 8);

    struct row {
        unsigned proto;
        const char* log;
    } rows[] = {
        {big, "The function f arg0 type STRUCT is unsupported.\n"},
        {ret_struct, "The function f return type STRUCT is unsupported.\n"},
        {varargs, "The function f with variable args is unsupported.\n"},
        {void_arg, "The function f has malformed void argument.\n"},
        {thirteen, "The function f has 13 arguments. Too many.\n"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(btf_distill_func_proto(test_log(), b, btf_type_by_id(b, r.proto), "f", &m), -EINVAL) << r.log;
        EXPECT_EQ(verifier_log(), r.log);
    }
}

TEST(ExtensionTypeMatch, ContextStructNamesAndCounts)
{
    types ty;
    unsigned skb = ty.t.add(BTF_KIND_STRUCT, "__sk_buff", 0, 4);
    unsigned xdp = ty.t.add(BTF_KIND_STRUCT, "xdp_md", 0, 4);
    unsigned p_skb = ty.t.add(BTF_KIND_PTR, "", 0, skb);
    unsigned p_xdp = ty.t.add(BTF_KIND_PTR, "", 0, xdp);
    // For a function record the count argument holds the linkage and the last one the prototype's
    // id. BTF_FUNC_GLOBAL therefore makes g global, while the 0 given for s below makes that one
    // static.
    unsigned ext = ty.t.add(BTF_KIND_FUNC, "g", BTF_FUNC_GLOBAL, ty.proto(ty.i32, {p_skb}));
    unsigned same = ty.t.add(BTF_KIND_FUNC, "f", BTF_FUNC_GLOBAL, ty.proto(ty.i32, {p_skb}));
    unsigned other = ty.t.add(BTF_KIND_FUNC, "h", BTF_FUNC_GLOBAL, ty.proto(ty.i32, {p_xdp}));
    unsigned stat = ty.t.add(BTF_KIND_FUNC, "s", 0, ty.proto(ty.i32, {p_skb}));
    unsigned two = ty.t.add(BTF_KIND_FUNC, "two", BTF_FUNC_GLOBAL, ty.proto(ty.i32, {p_skb, ty.i32}));
    unsigned wide = ty.t.add(BTF_KIND_FUNC, "w", BTF_FUNC_GLOBAL, ty.proto(ty.i32, {ty.u8}));
    unsigned ext_int = ty.t.add(BTF_KIND_FUNC, "gi", BTF_FUNC_GLOBAL, ty.proto(ty.i32, {ty.i32}));
    btf* b = ty.t.done();

    pass_env pe({pass_test::exit_insn()});
    // Describes the extension's own function: instruction offset 0 and the id of its BTF record.
    // Changing type_id in the loop below switches the extension between g and gi.
    bpf_func_info fi{0, ext};
    pe.aux.btf = b;
    pe.aux.func_info = &fi;
    EXPECT_EQ(btf_check_type_match(test_log(), pe.env.prog, b, btf_type_by_id(b, same)), 0) << verifier_log();

    struct row {
        unsigned ext, target;
        // The messages about arguments name the extension's function first and the target second.
        // The linkage message names only the target, since it is the target that must be global.
        const char* log;
    } rows[] = {
        {ext, other, "arg0 g(struct __sk_buff *) doesn't match h(struct xdp_md *)\n"},
        {ext, stat, "s() is not a global function\n"},
        {ext, two, "g() has 1 args while two() has 2 args\n"},
        {ext_int, wide, "arg0 in gi() has size 4 while w() has 1\n"},
    };
    for (const row& r : rows) {
        fi.type_id = r.ext;
        EXPECT_EQ(btf_check_type_match(test_log(), pe.env.prog, b, btf_type_by_id(b, r.target)), -EINVAL);
        EXPECT_EQ(verifier_log(), r.log);
    }
    // Without function info the extension's own prototype cannot be found, so even the target that
    // matched above is refused.
    pe.aux.func_info = nullptr;
    EXPECT_EQ(btf_check_type_match(test_log(), pe.env.prog, b, btf_type_by_id(b, same)), -EINVAL);
    EXPECT_EQ(verifier_log(), "Program extension requires BTF\n");
    pe.aux.btf = nullptr;
}

// An environment with two functions: index 0 is the main program and index 1 the function under
// test, which is why the tests pass 1 as the subprogram number. aux points into the arrays of this
// object, so a copy would still refer to the arrays of its source.
struct subprog_env : pass_env {
    bpf_func_info fi[2]{};
    bpf_func_info_aux fa[2]{};
    subprog_env(btf* b, unsigned f0, unsigned f1, u16 linkage) : pass_env({pass_test::exit_insn()})
    {
        fi[0].type_id = f0;
        fi[1].type_id = f1;
        fa[1].linkage = linkage;
        aux.btf = b;
        aux.func_info = fi;
        aux.func_info_aux = fa;
        env.prog->type = BPF_PROG_TYPE_SCHED_CLS;
        env.log.level = BPF_LOG_LEVEL1;
    }
    // Runs before the base destructor, which must not find pointers to the borrowed table or to
    // the arrays here: these members are already gone by then.
    ~subprog_env()
    {
        aux.btf = nullptr;
        aux.func_info = nullptr;
        aux.func_info_aux = nullptr;
    }
};

TEST(SubprogArgs, SixArgumentsMakeThePrototypeUnreliable)
{
    types ty;
    unsigned main_f = ty.t.add(BTF_KIND_FUNC, "main", BTF_FUNC_GLOBAL, ty.proto(ty.i32, {}));
    unsigned six = ty.t.add(BTF_KIND_FUNC, "six", 0, ty.proto(ty.i32, std::vector<unsigned>(6, ty.i32)));
    btf* b = ty.t.done();
    subprog_env t(b, main_f, six, 0);
    bpf_reg_state regs[MAX_BPF_REG]{};
    verifier_log().clear();
    // A call has only R1 to R5 for arguments, so six cannot be passed. Besides failing, this call
    // marks the prototype as unreliable.
    EXPECT_EQ(btf_check_subprog_call(&t.env, 1, regs), -EINVAL);
    EXPECT_EQ(verifier_log(), "Function six has 6 > 5 args\n");
    EXPECT_TRUE(t.fa[1].unreliable);
    verifier_log().clear();
    // The mark set by the first call ends this one early, with the same error but without a second
    // message.
    EXPECT_EQ(btf_check_subprog_call(&t.env, 1, regs), -EINVAL);
    EXPECT_EQ(verifier_log(), "");
    // A zero id is an inconsistency.
    t.fi[1].type_id = 0;
    // The unreliable mark is still set from the calls above, yet the result is -EFAULT and not
    // -EINVAL: the id is looked at before the mark.
    EXPECT_EQ(btf_check_subprog_call(&t.env, 1, regs), -EFAULT);
}

TEST(SubprogArgs, ScalarsAndPointersAtACall)
{
    types ty;
    unsigned main_f = ty.t.add(BTF_KIND_FUNC, "main", BTF_FUNC_GLOBAL, ty.proto(ty.i32, {}));
    unsigned e64 = ty.t.add(BTF_KIND_ENUM64, "e64", 0, 8);
    unsigned f = ty.t.add(BTF_KIND_FUNC, "f", 0, ty.proto(ty.i32, {ty.i32}));
    unsigned g = ty.t.add(BTF_KIND_FUNC, "g", 0, ty.proto(ty.i32, {e64}));
    btf* b = ty.t.done();
    bpf_reg_state regs[MAX_BPF_REG]{};
    {
        // Each block has its own environment because a refusal marks the function unreliable, and
        // later calls would then fail for that reason alone. For the same reason the accepted
        // scalar comes before the refused stack pointer.
        subprog_env t(b, main_f, f, 0);
        regs[1].type = SCALAR_VALUE;
        EXPECT_EQ(btf_check_subprog_call(&t.env, 1, regs), 0);
        regs[1].type = PTR_TO_STACK;
        verifier_log().clear();
        EXPECT_EQ(btf_check_subprog_call(&t.env, 1, regs), -EINVAL);
        EXPECT_EQ(verifier_log(), "R1 is not a scalar\n");
    }
    {
        subprog_env t(b, main_f, g, 0);
        regs[1].type = SCALAR_VALUE;
        verifier_log().clear();
        // The register is a scalar, as an enum would need, but the parameter's kind is refused
        // before the register can matter.
        EXPECT_EQ(btf_check_subprog_call(&t.env, 1, regs), -EINVAL);
        EXPECT_EQ(verifier_log(), "Unrecognized arg#0 type ENUM64\n");
    }
}

TEST(GlobalArgs, RegistersFromThePrototype)
{
    types ty;
    unsigned s24 = ty.t.add(BTF_KIND_STRUCT, "s24", 0, 24);
    unsigned p24 = ty.t.add(BTF_KIND_PTR, "", 0, s24);
    unsigned main_f = ty.t.add(BTF_KIND_FUNC, "main", BTF_FUNC_GLOBAL, ty.proto(ty.i32, {}));
    unsigned g = ty.t.add(BTF_KIND_FUNC, "g", BTF_FUNC_GLOBAL, ty.proto(ty.i32, {p24, ty.u8}));
    unsigned ret_ptr = ty.t.add(BTF_KIND_FUNC, "rp", BTF_FUNC_GLOBAL, ty.proto(p24, {}));
    unsigned by_value = ty.t.add(BTF_KIND_FUNC, "bv", BTF_FUNC_GLOBAL, ty.proto(ty.i32, {s24}));
    btf* b = ty.t.done();
    bpf_reg_state regs[MAX_BPF_REG]{};
    {
        subprog_env t(b, main_f, g, BTF_FUNC_GLOBAL);
        verifier_log().clear();
        // Here the registers are written from the prototype, not compared with it: the function is
        // checked on its own, for any caller. The pointer to s24 becomes 24 bytes of memory and
        // the u8 a scalar.
        ASSERT_EQ(btf_prepare_func_args(&t.env, 1, regs), 0) << verifier_log();
        // Without the kernel's context types the pointer is memory.
        EXPECT_EQ(verifier_log(), "Validating g() func#1...\nbtf_kestrum is malformed\n");
        EXPECT_EQ(regs[1].type, PTR_TO_MEM | PTR_MAYBE_NULL);
        EXPECT_EQ(regs[1].mem_size, 24u);
        // The pointer may be null, and the nonzero id ties its copies together, so that a null
        // check on one of them counts for the others.
        EXPECT_NE(regs[1].id, 0u);
        EXPECT_EQ(regs[2].type, SCALAR_VALUE);
        // Static functions are never prepared.
        t.fa[1].linkage = 0;
        verifier_log().clear();
        EXPECT_EQ(btf_prepare_func_args(&t.env, 1, regs), -EFAULT);
        EXPECT_EQ(verifier_log(), "Verifier bug\n");
    }
    struct row {
        unsigned f;
        const char* log;
    } rows[] = {
        {ret_ptr, "Validating rp() func#1...\nGlobal function rp() doesn't return scalar. Only those are supported.\n"},
        {by_value, "Validating bv() func#1...\nArg#0 type STRUCT in bv() is not supported yet.\n"},
    };
    for (const row& r : rows) {
        // The function under test is fixed in the constructor, so each row needs a new
        // environment.
        subprog_env t(b, main_f, r.f, BTF_FUNC_GLOBAL);
        verifier_log().clear();
        EXPECT_EQ(btf_prepare_func_args(&t.env, 1, regs), -EINVAL);
        EXPECT_EQ(verifier_log(), r.log);
    }
}

TEST(CtxAccess, ArgumentSlotsOfATracedFunction)
{
    types ty;
    unsigned task = ty.t.add(BTF_KIND_STRUCT, "task", 0, 8);
    unsigned p_task = ty.t.add(BTF_KIND_PTR, "", 0, task);
    unsigned two_ints = ty.proto(ty.i32, {ty.i32, ty.i32});
    unsigned with_ptr = ty.proto(p_task, {p_task, ty.ptr_i32});
    btf* b = ty.t.done();

    pass_env pe({pass_test::exit_insn()});
    pe.aux.attach_btf = b;
    pe.aux.attach_func_name = "f";
    pe.aux.attach_func_proto = btf_type_by_id(b, two_ints);
    // At function exit the context holds one slot more than at entry, for the return value.
    pe.env.prog->expected_attach_type = BPF_TRACE_FEXIT;
    bpf_insn_access_aux info{};
    info.log = test_log();
    // Function exit: the return value after the two arguments.
    EXPECT_TRUE(btf_ctx_access(16, 8, BPF_READ, pe.env.prog, &info)) << verifier_log();
    // Slots are 8 bytes wide. Offset 16 above is slot 2, the return value behind arguments 0 and
    // 1; offset 24 is slot 3, which the message counts from one as the 4-th argument.
    EXPECT_FALSE(btf_ctx_access(24, 8, BPF_READ, pe.env.prog, &info));
    EXPECT_EQ(verifier_log(), "func 'f' doesn't have 4-th argument\n");
    verifier_log().clear();
    EXPECT_FALSE(btf_ctx_access(4, 4, BPF_READ, pe.env.prog, &info));
    EXPECT_EQ(verifier_log(), "func 'f' offset 4 is not multiple of 8\n");
    // A modify-return program needs an integer result.
    pe.aux.attach_func_proto = btf_type_by_id(b, with_ptr);
    pe.env.prog->expected_attach_type = BPF_MODIFY_RETURN;
    verifier_log().clear();
    // Offset 16 is again the slot behind the two arguments, but with_ptr returns a pointer to
    // task, which such a program could not replace with a number.
    EXPECT_FALSE(btf_ctx_access(16, 8, BPF_READ, pe.env.prog, &info));
    EXPECT_EQ(verifier_log(), "ret type PTR not allowed for fmod_ret\n");
    // A pointer to a struct is typed; a pointer to int is a number.
    verifier_log().clear();
    info.reg_type = SCALAR_VALUE;
    ASSERT_TRUE(btf_ctx_access(0, 8, BPF_READ, pe.env.prog, &info)) << verifier_log();
    EXPECT_EQ(info.reg_type, PTR_TO_BTF_ID);
    EXPECT_EQ(info.btf_id, task);
    EXPECT_EQ(verifier_log(), "func 'f' arg0 has btf_id " + std::to_string(task) + " type STRUCT 'task'\n");
    // Presets the scalar type again, since the previous call left PTR_TO_BTF_ID here. The check
    // after the next call then shows that a pointer to int does not become a typed pointer.
    info.reg_type = SCALAR_VALUE;
    EXPECT_TRUE(btf_ctx_access(8, 8, BPF_READ, pe.env.prog, &info));
    EXPECT_EQ(info.reg_type, SCALAR_VALUE);
    verifier_log().clear();
    // A slot holding a pointer has to be read whole; half of it would be no usable pointer.
    EXPECT_FALSE(btf_ctx_access(0, 4, BPF_READ, pe.env.prog, &info));
    EXPECT_EQ(verifier_log(), "func 'f' size 4 must be 8\n");
    pe.aux.attach_btf = nullptr;
    pe.aux.attach_func_name = nullptr;
    pe.aux.attach_func_proto = nullptr;
}

TEST(TypeNames, NoCastAliasesAndTrustedFields)
{
    btf_table t;
    unsigned foo = t.add(BTF_KIND_STRUCT, "foo", 0, 8);
    unsigned foo_init = t.add(BTF_KIND_STRUCT, "foo___init", 0, 8);
    // A second record with the same name as foo_init. Two types that both carry the suffix are no
    // aliases, even with equal names: the suffixed type pairs with the plain one.
    unsigned foo_init2 = t.add(BTF_KIND_STRUCT, "foo___init", 0, 8);
    // The suffix counts only at the very end of the name, so ___init_x does not make this an alias
    // of foo.
    unsigned foo_init_x = t.add(BTF_KIND_STRUCT, "foo___init_x", 0, 8);
    unsigned task = t.add(BTF_KIND_STRUCT, "task", 1, 8, {t.str("parent"), 0, 0});
    unsigned p_task = t.add(BTF_KIND_PTR, "", 0, task);
    // task holds a pointer to its own type, but p_task needs the id of task first, so the member
    // was added with type 0 and is filled in here. A struct record starts with three words, then
    // each member has name, type and offset, which puts the first member's type at index 4.
    t.records[task][4] = p_task;
    // The list of trusted fields is itself a BTF struct: its name is the type's name plus a
    // suffix, and its members are the fields that the suffix covers.
    t.add(BTF_KIND_STRUCT, "task__safe_rcu_or_null", 1, 8, {t.str("parent"), p_task, 0});
    btf* b = t.done();

    EXPECT_TRUE(btf_type_ids_nocast_alias(nullptr, b, foo, b, foo_init));
    EXPECT_TRUE(btf_type_ids_nocast_alias(nullptr, b, foo_init, b, foo));
    EXPECT_FALSE(btf_type_ids_nocast_alias(nullptr, b, foo_init, b, foo_init2));
    EXPECT_FALSE(btf_type_ids_nocast_alias(nullptr, b, foo, b, foo_init_x));

    bpf_reg_state reg{};
    reg.type = PTR_TO_BTF_ID | PTR_TRUSTED;
    reg.btf = b;
    reg.btf_id = task;
    EXPECT_TRUE(btf_nested_type_is_trusted(nullptr, &reg, "parent", task, "__safe_rcu_or_null"));
    // Each refusal changes one part of the accepted query: a suffix for which task has no struct,
    // a field that is not listed, and a type id other than the one the field points to.
    EXPECT_FALSE(btf_nested_type_is_trusted(nullptr, &reg, "parent", task, "__safe_trusted"));
    EXPECT_FALSE(btf_nested_type_is_trusted(nullptr, &reg, "child", task, "__safe_rcu_or_null"));
    EXPECT_FALSE(btf_nested_type_is_trusted(nullptr, &reg, "parent", foo, "__safe_rcu_or_null"));
}

TEST(AllocatedObjects, SpecialFieldsAreNotReadDirectly)
{
    btf_table t;
    unsigned i32 = t.add(BTF_KIND_INT, "int", 0, 4, {INT_SIGNED});
    unsigned lock = t.add(BTF_KIND_STRUCT, "bpf_spin_lock", 1, 4, {t.str("val"), i32, 0});
    // Member offsets are in bits, so v at 32 starts at byte 4, right behind the 4-byte lock.
    unsigned obj = t.add(BTF_KIND_STRUCT, "obj", 2, 8, {t.str("lock"), lock, 0, t.str("v"), i32, 32});
    btf* b = t.done();
    // The record ends in an array of fields with no size of its own, so room for one field is
    // added to the allocation. The table of struct metas below is built in the same way.
    auto* rec = static_cast<btf_record*>(kzalloc(sizeof(btf_record) + sizeof(btf_field), GFP_KERNEL));
    rec->cnt = 1;
    rec->field_mask = BPF_SPIN_LOCK;
    rec->spin_lock_off = 0;
    rec->fields[0].offset = 0;
    rec->fields[0].size = 4;
    rec->fields[0].type = BPF_SPIN_LOCK;
    auto* tab = static_cast<btf_struct_metas*>(kzalloc(sizeof(btf_struct_metas) + sizeof(btf_struct_meta), GFP_KERNEL));
    tab->cnt = 1;
    // Ties the record to obj by type id, which is how the access check finds the special fields
    // for a register that points to obj.
    tab->types[0] = {obj, rec};
    b->struct_meta_tab = tab;

    bpf_reg_state reg{};
    reg.type = PTR_TO_BTF_ID | MEM_ALLOC;
    reg.btf = b;
    reg.btf_id = obj;
    u32 next = 0, flag = 0;
    // Reads bytes 2 to 5, which overlap the lock at 0 to 3, and a partial overlap is enough for a
    // refusal. The write below covers bytes 4 to 7, misses the lock and is allowed.
    EXPECT_EQ(btf_struct_access(test_log(), &reg, 2, 4, BPF_READ, &next, &flag, nullptr), -EACCES);
    EXPECT_EQ(verifier_log(), "direct access to bpf_spin_lock is disallowed\n");
    EXPECT_EQ(btf_struct_access(test_log(), &reg, 4, 4, BPF_WRITE, &next, &flag, nullptr), int(SCALAR_VALUE));
    // The table is freed by hand here, so the btf has to lose its pointer first, or it would keep
    // one to freed memory.
    b->struct_meta_tab = nullptr;
    kfree(tab);
    kfree(rec);
}

}  // namespace

namespace {

// ---- Loads and stores through typed pointers -------------------------------

struct TypedAccess : ::testing::Test {
    btf_table t;
    unsigned i32, inner, outer, p_inner, rcu_tag, p_rcu;
    pass_env pe{{pass_test::exit_insn()}};
    bpf_verifier_state st{};
    bpf_func_state frame{};
    // Left zeroed, so it offers no callback for struct access. Writes to objects the program did
    // not allocate are then refused with "only read is supported".
    bpf_verifier_ops ops{};
    btf* b = nullptr;
    void SetUp() override
    {
        i32 = t.add(BTF_KIND_INT, "int", 0, 4, {INT_SIGNED});
        inner = t.add(BTF_KIND_STRUCT, "inner", 1, 4, {t.str("v"), i32, 0});
        p_inner = t.add(BTF_KIND_PTR, "", 0, inner);
        // The tag sits between the pointer and the struct: p_rcu points to rcu_tag, which leads on
        // to inner. This is how the walk learns that member r is an RCU pointer.
        rcu_tag = t.add(BTF_KIND_TYPE_TAG, "rcu", 0, inner);
        p_rcu = t.add(BTF_KIND_PTR, "", 0, rcu_tag);
        // struct outer { int a; int b; struct inner *p; struct inner __rcu *r; }
        outer = t.add(BTF_KIND_STRUCT, "outer", 4, 24,
                      {t.str("a"), i32, 0, t.str("b"), i32, 32, t.str("p"), p_inner, 64, t.str("r"), p_rcu, 128});
        b = t.done();
        st.frame[0] = &frame;
        pe.env.cur_state = &st;
        pe.env.ops = &ops;
        // A sleepable program that holds no lock is outside any RCU section. The tests on pointer
        // marks rely on this as their starting state.
        pe.aux.sleepable = true;
        verifier_log().clear();
    }
    // st is a member of the fixture and not an allocated state, so the environment must not still
    // hold it when it is destroyed.
    void TearDown() override { pe.env.cur_state = nullptr; }
    bpf_reg_state* regs() { return frame.regs; }
    void typed(u32 regno, u32 flags, u32 ref = 0)
    {
        // Clears the whole register first, so that bounds, offsets and ids from an earlier access
        // cannot leak into the next case.
        bpf_reg_state& r = regs()[regno];
        r = {};
        r.type = PTR_TO_BTF_ID | flags;
        r.btf = b;
        r.btf_id = outer;
        r.ref_obj_id = ref;
    }
};

TEST_F(TypedAccess, RefusalsBeforeTheWalk)
{
    struct row {
        bool leaks;
        u32 flags, ref;
        // Each access is 4 bytes long. The last row reads bytes 20 to 23, the upper half of the
        // place that r takes at 16 to 23, and a pointer member cannot be read from its middle.
        int off;
        bpf_access_type atype;
        int err;
        const char* log;
    } rows[] = {
        {false, 0, 0, 0, BPF_READ, -EPERM, "'struct outer' access is allowed only to CAP_PERFMON and CAP_SYS_ADMIN\n"},
        {true, 0, 0, -4, BPF_READ, -EACCES, "R1 is ptr_outer invalid negative access: off=-4\n"},
        {true, MEM_USER, 0, 0, BPF_READ, -EACCES, "R1 is ptr_outer access user memory: off=0\n"},
        {true, MEM_PERCPU, 0, 0, BPF_READ, -EACCES, "R1 is ptr_outer access percpu memory: off=0\n"},
        {true, PTR_TRUSTED, 0, 0, BPF_WRITE, -EACCES, "only read is supported\n"},
        {true, MEM_ALLOC, 0, 0, BPF_WRITE, -EFAULT,
         "verifier internal error: ref_obj_id for allocated object must be non-zero\n"},
        {true, 0, 0, 20, BPF_READ, -EACCES,
         "cannot access ptr member r with moff 16 in struct outer with off 20 size 4\n"},
    };
    for (const row& r : rows) {
        // The capability is checked before anything else, so the rows after the first grant it in
        // order to reach their own refusal.
        pe.env.allow_ptr_leaks = r.leaks;
        typed(1, r.flags, r.ref);
        verifier_log().clear();
        EXPECT_EQ(check_ptr_to_btf_access(&pe.env, regs(), 1, r.off, 4, r.atype, 0), r.err) << r.log;
        EXPECT_EQ(verifier_log(), r.log);
    }
}

TEST_F(TypedAccess, LoadedPointersAndTheirMarks)
{
    pe.env.allow_ptr_leaks = true;
    // A scalar member.
    typed(1, PTR_TRUSTED);
    // Register 1 is the base, and the last argument names the register that receives the value, so
    // the results are read from register 0. Offset 4 is member b.
    ASSERT_EQ(check_ptr_to_btf_access(&pe.env, regs(), 1, 4, 4, BPF_READ, 0), 0) << verifier_log();
    EXPECT_EQ(regs()[0].type, SCALAR_VALUE);
    // A trusted base outside an RCU section (sleepable, no lock): the
    // pointer it holds is untrusted.
    ASSERT_EQ(check_ptr_to_btf_access(&pe.env, regs(), 1, 8, 8, BPF_READ, 0), 0) << verifier_log();
    EXPECT_EQ(regs()[0].type, PTR_TO_BTF_ID | PTR_UNTRUSTED);
    EXPECT_EQ(regs()[0].btf_id, inner);
    // Inside one, a member the walk marked "rcu" is an RCU pointer that
    // may be null, with an id of its own.
    pe.aux.sleepable = false;
    ASSERT_EQ(check_ptr_to_btf_access(&pe.env, regs(), 1, 16, 8, BPF_READ, 0), 0) << verifier_log();
    EXPECT_EQ(regs()[0].type, PTR_TO_BTF_ID | MEM_RCU | PTR_MAYBE_NULL);
    EXPECT_NE(regs()[0].id, 0u);
    // An untrusted base gives untrusted pointers.
    typed(1, PTR_UNTRUSTED);
    // Offset 16 is the RCU member again, but the untrusted base outweighs its tag: the result has
    // neither the RCU mark nor the null mark.
    ASSERT_EQ(check_ptr_to_btf_access(&pe.env, regs(), 1, 16, 8, BPF_READ, 0), 0) << verifier_log();
    EXPECT_EQ(regs()[0].type, PTR_TO_BTF_ID | PTR_UNTRUSTED);
    // A plain base: the walk's marks but not the trust ones.
    typed(1, 0);
    ASSERT_EQ(check_ptr_to_btf_access(&pe.env, regs(), 1, 8, 8, BPF_READ, 0), 0) << verifier_log();
    EXPECT_EQ(regs()[0].type, PTR_TO_BTF_ID);
    // An owned allocated object is written; its pointers read as numbers.
    typed(1, MEM_ALLOC, 3);
    // Allowed because typed() was given the reference id 3; with an id of 0 the same write is the
    // -EFAULT row of the test above. No register supplies the value, hence the -1.
    EXPECT_EQ(check_ptr_to_btf_access(&pe.env, regs(), 1, 0, 4, BPF_WRITE, -1), 0) << verifier_log();
    ASSERT_EQ(check_ptr_to_btf_access(&pe.env, regs(), 1, 8, 8, BPF_READ, 0), 0) << verifier_log();
    EXPECT_EQ(regs()[0].type, SCALAR_VALUE);
}

TEST_F(TypedAccess, KptrFieldTypeMatch)
{
    btf_field field{};
    // The field is filled in by hand, since the match compares only the field with the register
    // and needs no map.
    field.type = BPF_KPTR_REF;
    field.kptr.btf = b;
    field.kptr.btf_id = inner;
    bpf_reg_state r{};
    r.type = PTR_TO_BTF_ID | MEM_ALLOC;
    r.btf = b;
    r.btf_id = inner;
    // MEM_ALLOC marks an object of the program's own types, which the field takes because its btf
    // and type id are the same. The 2 is the register number that the messages print as R2.
    EXPECT_EQ(map_kptr_match_type(&pe.env, &field, &r, 2), 0) << verifier_log();
    // Another type.
    r.btf_id = outer;
    verifier_log().clear();
    EXPECT_EQ(map_kptr_match_type(&pe.env, &field, &r, 2), -EINVAL);
    EXPECT_EQ(verifier_log(), "invalid kptr access, R2 type=ptr_outer expected=ptr_inner\n");
    // A flag the field does not take.
    r.btf_id = inner;
    r.type = PTR_TO_BTF_ID | PTR_UNTRUSTED;
    // An unreferenced field can take an untrusted pointer, as its message says, but only for
    // kernel types. This type comes from the program's own BTF, so the pointer is still refused.
    field.type = BPF_KPTR_UNREF;
    verifier_log().clear();
    EXPECT_EQ(map_kptr_match_type(&pe.env, &field, &r, 2), -EINVAL);
    EXPECT_EQ(verifier_log(),
              "invalid kptr access, R2 type=untrusted_ptr_inner expected=ptr_inner or untrusted_ptr_inner\n");
}

}  // namespace

namespace {

// A map value with a referenced kptr field at 8: loads give a nullable,
// untrusted pointer of the field's type; stores must match that type.
TEST_F(TypedAccess, KptrFieldLoadsAndStores)
{
    auto* rec = static_cast<btf_record*>(kzalloc(sizeof(btf_record) + sizeof(btf_field), GFP_KERNEL));
    rec->cnt = 1;
    rec->field_mask = BPF_KPTR_UNREF;
    // Offset 0 is a valid place for a field, so an absent one is marked by a negative offset. Left
    // at zero, these would put a lock, a timer and a reference count at the start of the value.
    rec->spin_lock_off = rec->timer_off = rec->refcount_off = -EINVAL;
    // The field takes bytes 8 to 15, the second half of the 16-byte value declared below.
    rec->fields[0].offset = 8;
    rec->fields[0].size = 8;
    rec->fields[0].type = BPF_KPTR_UNREF;
    rec->fields[0].kptr.btf = b;
    rec->fields[0].kptr.btf_id = inner;
    bpf_map map{};
    map.value_size = 16;
    map.record = rec;
    // The kptr check looks at the instruction behind an access, so both have to exist. Index 0
    // loads register 0 from offset 8 of register 1, and index 1 stores register 2 to the same
    // place.
    bpf_insn prog[] = {
        pass_test::insn(BPF_LDX | BPF_MEM | BPF_DW, 0, 1, 8),
        pass_test::insn(BPF_STX | BPF_MEM | BPF_DW, 1, 2, 8),
    };
    // Needs an environment of its own, as the fixture's holds just an exit instruction. It borrows
    // the fixture's state, so regs() still gives the registers in use.
    pass_env pk({prog[0], prog[1], pass_test::exit_insn()});
    pk.env.cur_state = &st;
    pk.env.ops = &ops;
    pk.env.allow_ptr_leaks = true;
    bpf_reg_state& value = regs()[1];
    value = {};
    value.type = PTR_TO_MAP_VALUE;
    value.map_ptr = &map;
    // The first argument is the instruction's index, and the access must cover the field exactly:
    // 8 bytes at offset 8.
    ASSERT_EQ(check_mem_access(&pk.env, 0, 1, 8, BPF_DW, BPF_READ, 0, false, false), 0) << verifier_log();
    EXPECT_EQ(regs()[0].type, PTR_TO_BTF_ID | PTR_MAYBE_NULL | PTR_UNTRUSTED);
    EXPECT_EQ(regs()[0].btf_id, inner);
    EXPECT_NE(regs()[0].id, 0u);
    // An allocated object of the field's type is stored; another type is
    // not, nor an untrusted pointer of the program's own types.
    regs()[2] = {};
    regs()[2].type = PTR_TO_BTF_ID | MEM_ALLOC;
    regs()[2].btf = b;
    regs()[2].btf_id = inner;
    // Index 1 is the store, and register 2 is the one checked against the field's type.
    EXPECT_EQ(check_mem_access(&pk.env, 1, 1, 8, BPF_DW, BPF_WRITE, 2, false, false), 0) << verifier_log();
    regs()[2].btf_id = outer;
    verifier_log().clear();
    EXPECT_EQ(check_mem_access(&pk.env, 1, 1, 8, BPF_DW, BPF_WRITE, 2, false, false), -EINVAL);
    EXPECT_EQ(verifier_log(), "invalid kptr access, R2 type=ptr_outer expected=ptr_inner or untrusted_ptr_inner\n");
    regs()[2].type = PTR_TO_BTF_ID | PTR_UNTRUSTED;
    regs()[2].btf_id = inner;
    verifier_log().clear();
    EXPECT_EQ(check_mem_access(&pk.env, 1, 1, 8, BPF_DW, BPF_WRITE, 2, false, false), -EINVAL);
    EXPECT_EQ(verifier_log(),
              "invalid kptr access, R2 type=untrusted_ptr_inner expected=ptr_inner or untrusted_ptr_inner\n");
    // TearDown clears the pointer of pe alone, so that of pk has to go here, before pk leaves
    // scope with st still in use by the fixture.
    pk.env.cur_state = nullptr;
    kfree(rec);
}

}  // namespace
}  // namespace btf_proto_test
