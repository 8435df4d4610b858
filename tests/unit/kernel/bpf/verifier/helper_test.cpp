// Helper calls checked on state records: the refusals of the argument and
// call checks with their messages (type lists, sizes, references, locks,
// dynptrs, maps, tail calls, stack helpers and socket casts); what a call
// leaves behind (R0's type, bounds and references, raw-mode buffers as
// initialised bytes, the map record of the instruction); and the reference,
// dynptr and lock rules the calls rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <orvek/bpf_protos.h>
#include <orvek/slab.h>

#include "btf_tables.h"
#include "state_env.h"
#include "verifier_internal.h"

namespace helper_test {

namespace {

using namespace state_test;

// Drives the verifier's helper-call check on hand-built state and compares the return code, the
// log text and the state left behind. A test makes maps with test_map and a verifier state with
// helper_env, fills registers through the small setters, then runs helper_env::call, which places
// the helper call at instruction 0 and checks it. The verifier asks test_func_proto for the
// prototype of the id. A call wipes R1 to R5, so arguments are set again before the next one,
// while the stack frame, the references and the record of instruction 0 carry over within one
// helper_env. The reference, lock and BTF tests also call the verifier's functions directly.
u32 zero_btf_id = 0;

// Prototypes a program type could offer, for the ids the tests call.
const bpf_func_proto sk_lookup_proto = {.ret_type = RET_PTR_TO_SOCKET, .arg_type = {ARG_PTR_TO_CTX}};
const bpf_func_proto sk_release_proto = {.ret_type = RET_INTEGER,
                                         .arg_type = {ARG_PTR_TO_BTF_ID_SOCK_COMMON | OBJ_RELEASE}};
const bpf_func_proto read_proto = {.ret_type = RET_INTEGER,
                                   .arg_type = {ARG_PTR_TO_MEM | MEM_UNINIT | MEM_WRITE, ARG_CONST_SIZE, ARG_ANYTHING}};
const bpf_func_proto read_str_proto = {
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_MEM | MEM_UNINIT | MEM_WRITE, ARG_CONST_SIZE_OR_ZERO, ARG_ANYTHING}};
// A size describes the memory argument just before it. As the first argument it has nothing to
// describe, so the prototype itself is refused whatever the registers hold.
const bpf_func_proto size_first_proto = {.ret_type = RET_INTEGER, .arg_type = {ARG_CONST_SIZE}};
// Two arguments that may each carry a reference id, which makes it possible to pass two referenced
// sockets in one call.
const bpf_func_proto two_socks_proto = {.ret_type = RET_INTEGER,
                                        .arg_type = {ARG_PTR_TO_SOCK_COMMON, ARG_PTR_TO_SOCK_COMMON}};
const bpf_func_proto maybe_value_proto = {.ret_type = RET_INTEGER,
                                          .arg_type = {ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_VALUE | PTR_MAYBE_NULL}};
const bpf_func_proto get_stack_proto = {
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX, ARG_PTR_TO_MEM | MEM_UNINIT | MEM_WRITE, ARG_CONST_SIZE_OR_ZERO, ARG_ANYTHING}};
u32* const zero_id_slot[5] = {&zero_btf_id};
// The returned BTF id is read through the pointer, and zero_btf_id stays 0, so the cast has no
// type to give R0. The call is refused when the return type is worked out, after R1 has passed.
const bpf_func_proto sock_cast_proto = {.ret_type = RET_PTR_TO_BTF_ID | PTR_MAYBE_NULL,
                                        .arg_type = {ARG_PTR_TO_BTF_ID_SOCK_COMMON},
                                        .ret_btf_id = &zero_btf_id};
// The poison pointer marks the lock argument as one without a fixed BTF type. The next prototype
// is the same but for this marker, and is refused as misconfigured.
const bpf_func_proto spin_proto = {.ret_type = RET_VOID,
                                   .arg_type = {ARG_PTR_TO_SPIN_LOCK},
                                   .arg_btf_id = {BPF_PTR_POISON}};
const bpf_func_proto spin_no_poison_proto = {.ret_type = RET_VOID, .arg_type = {ARG_PTR_TO_SPIN_LOCK}};
const bpf_func_proto dynptr_from_mem_proto = {
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_MEM | MEM_RDONLY, ARG_CONST_SIZE_OR_ZERO, ARG_ANYTHING,
                 ARG_PTR_TO_DYNPTR | DYNPTR_TYPE_LOCAL | MEM_UNINIT}};
// MEM_UNINIT means the helper creates the dynptr in the stack slots it is given. The submit
// prototype below has OBJ_RELEASE instead, so it expects a dynptr that exists and gives up its
// reference.
const bpf_func_proto reserve_dynptr_proto = {
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_CONST_MAP_PTR, ARG_ANYTHING, ARG_ANYTHING, ARG_PTR_TO_DYNPTR | DYNPTR_TYPE_RINGBUF | MEM_UNINIT}};
const bpf_func_proto submit_dynptr_proto = {.ret_type = RET_VOID,
                                            .arg_type = {ARG_PTR_TO_DYNPTR | DYNPTR_TYPE_RINGBUF | OBJ_RELEASE,
                                                         ARG_ANYTHING}};
const bpf_func_proto loop_proto = {
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_SCALAR, ARG_PTR_TO_FUNC, ARG_PTR_TO_STACK | PTR_MAYBE_NULL, ARG_ANYTHING}};
// Served for find_vma, a helper the verifier knows to call back into the program. Without an
// ARG_PTR_TO_FUNC argument the two disagree, and the call is refused.
const bpf_func_proto loop_without_callback_proto = {.ret_type = RET_INTEGER, .arg_type = {ARG_SCALAR}};

const bpf_func_proto local_storage_proto = {.ret_type = RET_PTR_TO_MAP_VALUE,
                                            .arg_type = {ARG_CONST_MAP_PTR, ARG_ANYTHING}};
const bpf_func_proto func_ip_proto = {.ret_type = RET_INTEGER, .arg_type = {ARG_PTR_TO_CTX}};

// Gives the verifier a prototype for an id. Several ids borrow one of another shape: the id still
// sets the name in the log and the helper-specific rules, while the prototype decides how R1 to R5
// are checked. An id that falls to the default gets null, which the verifier reports as "unknown
// func", unlike the "invalid func" of an id outside the range.
const bpf_func_proto* test_func_proto(u32 id, const bpf_prog*)
{
    switch (id) {
    case BPF_FUNC_get_local_storage:
        return &local_storage_proto;
    case BPF_FUNC_get_func_ip:
        return &func_ip_proto;
    case BPF_FUNC_map_lookup_elem:
        return &bpf_map_lookup_elem_proto;
    case BPF_FUNC_map_update_elem:
        return &bpf_map_update_elem_proto;
    case BPF_FUNC_map_delete_elem:
        return &bpf_map_delete_elem_proto;
    case BPF_FUNC_map_push_elem:
        return &bpf_map_push_elem_proto;
    case BPF_FUNC_map_pop_elem:
        return &bpf_map_pop_elem_proto;
    case BPF_FUNC_tail_call:
        return &bpf_tail_call_proto;
    case BPF_FUNC_get_smp_processor_id:
        return &bpf_get_smp_processor_id_proto;
    case BPF_FUNC_ringbuf_reserve:
        return &bpf_ringbuf_reserve_proto;
    case BPF_FUNC_probe_read:
        return &read_proto;
    case BPF_FUNC_probe_read_kernel_str:
        return &read_str_proto;
    case BPF_FUNC_trace_printk:
        return &size_first_proto;
    case BPF_FUNC_get_current_pid_tgid:
        return &two_socks_proto;
    case BPF_FUNC_get_current_uid_gid:
        return &maybe_value_proto;
    case BPF_FUNC_get_stack:
        return &get_stack_proto;
    case BPF_FUNC_sk_lookup_tcp:
        return &sk_lookup_proto;
    case BPF_FUNC_sk_release:
        return &sk_release_proto;
    case BPF_FUNC_skc_to_tcp_sock:
        return &sock_cast_proto;
    case BPF_FUNC_spin_lock:
    case BPF_FUNC_spin_unlock:
        return &spin_proto;
    case BPF_FUNC_get_numa_node_id:
        return &spin_no_poison_proto;
    case BPF_FUNC_dynptr_from_mem:
        return &dynptr_from_mem_proto;
    case BPF_FUNC_ringbuf_reserve_dynptr:
        return &reserve_dynptr_proto;
    case BPF_FUNC_ringbuf_submit_dynptr:
        return &submit_dynptr_proto;
    case BPF_FUNC_loop:
        return &loop_proto;
    case BPF_FUNC_find_vma:
        return &loop_without_callback_proto;
    case BPF_FUNC_snprintf:
        return &bpf_snprintf_proto;
    case BPF_FUNC_kptr_xchg:
        return &bpf_kptr_xchg_proto;
    default:
        return nullptr;
    }
}
const bpf_verifier_ops helper_ops = {.get_func_proto = test_func_proto};

const bpf_map_ops plain_map_ops = {};
// Supplies just an address. Cast to btf*, it makes a map's btf pointer non-null, which is what the
// lock and kptr checks ask for. It is not a real btf, so no path under test may read through it.
struct dummy_btf_object {
    long unused;
} dummy_btf;

// A map record owned by the test.
struct test_map {
    bpf_map* map;
    // Owned here as well as reachable through map->record. It stays null for maps without special
    // fields, and the destructor frees it through this pointer.
    btf_record* rec = nullptr;
    // The zeroed allocation leaves btf and record null, so a new map has neither type information
    // nor special fields until a test adds them.
    explicit test_map(u32 type, u32 key_size = 8, u32 value_size = 16, u32 flags = 0)
    {
        map = static_cast<bpf_map*>(kzalloc(sizeof(bpf_map), GFP_KERNEL));
        map->ops = &plain_map_ops;
        map->map_type = type;
        map->key_size = key_size;
        map->value_size = value_size;
        // Valid array indexes are 0 to 3, so the tail-call test uses 4 as the first key past the
        // end.
        map->max_entries = 4;
        map->map_flags = flags;
    }
    // Builds the field record of a value holding one spin lock at off, with room for the single
    // btf_field behind the header. Call it at most once per map, since a second call would replace
    // the pointer that the destructor frees.
    void spin_lock_at(u32 off)
    {
        rec = static_cast<btf_record*>(kzalloc(sizeof(btf_record) + sizeof(btf_field), GFP_KERNEL));
        rec->fields[rec->cnt++] = btf_field{.offset = off, .size = 4, .type = BPF_SPIN_LOCK, .kptr = {}};
        rec->field_mask = BPF_SPIN_LOCK;
        rec->spin_lock_off = s32(off);
        // Zero is a valid field offset, so an absent timer or refcount has to be marked with a
        // negative number.
        rec->timer_off = -EINVAL;
        rec->refcount_off = -EINVAL;
        map->record = rec;
        map->btf = reinterpret_cast<btf*>(&dummy_btf);
    }
    ~test_map()
    {
        kfree(rec);
        kfree(map);
    }
};

// Wraps one verifier environment with the setters and the call used by the tests. Each instance
// starts from the state make_env builds, in which R1 already holds a context pointer: the socket
// lookup and the first tail call succeed without setting it.
struct helper_env {
    std::unique_ptr<state_env, env_free> e;
    explicit helper_env(bool capable) : e(make_env(capable, &helper_ops)) {}
    bpf_reg_state* regs() { return e->regs(); }
    bpf_verifier_env* env() { return &e->env; }
    // Resets the register to a known zero first, so no bounds or offset of an earlier value
    // remain, then gives it the pointer type. An id or ref_obj_id has to be set after this call,
    // or the reset would wipe it.
    void ptr(u32 regno, u32 type, s32 off = 0)
    {
        mark_reg_known_zero(env(), regs(), regno);
        regs()[regno].type = type;
        regs()[regno].off = off;
    }
    void map_ptr(u32 regno, test_map& m)
    {
        ptr(regno, CONST_PTR_TO_MAP);
        regs()[regno].map_ptr = m.map;
    }
    // A map value pointer already known to be non-null, off bytes into the value, as a program
    // holds it after its null check.
    void value(u32 regno, test_map& m, s32 off = 0)
    {
        ptr(regno, PTR_TO_MAP_VALUE, off);
        regs()[regno].map_ptr = m.map;
    }
    void stack(u32 regno, s32 off) { ptr(regno, PTR_TO_STACK, off); }
    // An exact number. known(regno, 0) also serves as a null pointer where the prototype allows
    // null, because a register known to be zero is accepted there.
    void known(u32 regno, u64 v)
    {
        mark_reg_known_zero(env(), regs(), regno);
        __mark_reg_known(&regs()[regno], v);
        regs()[regno].type = SCALAR_VALUE;
    }
    // A number between lo and hi, seen as signed. With a negative lo the unsigned range must stay
    // full: range(2, -1, 8) gives smin -1 and smax 8, but umin 0 and umax 2^64-1. With lo at 0 or
    // above both views agree, and var_off is narrowed to match.
    void range(u32 regno, s64 lo, u64 hi)
    {
        mark_reg_unknown(env(), regs(), regno);
        bpf_reg_state* r = &regs()[regno];
        r->smin_value = lo;
        r->smax_value = s64(hi);
        r->umin_value = lo < 0 ? 0 : u64(lo);
        r->umax_value = lo < 0 ? ~u64(0) : hi;
        if (lo >= 0)
            r->var_off = tnum_range(u64(lo), hi);
    }
    // Initialised stack bytes [off, off + size) through 8-byte or 4-byte
    // stores of constants.
    void init_stack(s32 off, int size)
    {
        // The step and the store size use the same test, so they advance together: size 24 gives
        // three 8-byte stores, size 4 gives one 4-byte store. The size has to be a multiple of 4,
        // or the last store would run past the range. The stores go through the verifier's own
        // write check, so the slots are marked as a program's stores would mark them.
        for (int i = 0; i < size; i += (size - i >= 8 ? 8 : 4)) {
            u8 code = size - i >= 8 ? BPF_DW : BPF_W;
            ASSERT_EQ(e->access(insn(BPF_ST | BPF_MEM | code, 10, 0, short(off + i), 7), 10, BPF_WRITE, -1), 0)
                << verifier_log();
        }
    }
    // Checks helper id as instruction 0 and returns the verifier's result. Jump history and log
    // are reset, so the log holds this call's messages alone. The auxiliary record of instruction
    // 0 is kept, which makes repeated calls act like several paths reaching one instruction.
    int call(int id)
    {
        e->insns()[0] = call_helper(id);
        e->env.insn_idx = 0;
        e->env.cur_hist_ent = nullptr;
        e->st->jmp_history_cnt = 0;
        verifier_log().clear();
        int idx = 0;
        return check_helper_call(&e->env, &e->insns()[0], &idx);
    }
    // Reads the mark of one stack byte by its negative frame offset. Slots count downwards from
    // the frame pointer: offset -1 is byte 0 of stack[0], and offset -16 gives 15, which is byte 7
    // of stack[1].
    u8 slot_byte(int off)
    {
        int slot = -off - 1;
        return e->frame()->stack[slot / BPF_REG_SIZE].slot_type[slot % BPF_REG_SIZE];
    }
};

// Runs each row in a fresh environment and expects both the error code and the log text. Many rows
// set up no more than the registers read before the refusal, so they also fix the order in which
// the checks run.
TEST(HelperCall, Refusals)
{
    test_map hash(BPF_MAP_TYPE_HASH), rdonly(BPF_MAP_TYPE_HASH, 8, 16, BPF_F_RDONLY_PROG);
    test_map progs(BPF_MAP_TYPE_PROG_ARRAY, 4, 4), queue(BPF_MAP_TYPE_QUEUE, 0, 8);
    test_map sockmap(BPF_MAP_TYPE_SOCKMAP, 4, 4), cgroup_storage(19, 8, 8);
    // Points R2 at the 8-byte key below the frame pointer but leaves those bytes unwritten. Each
    // row decides how much of the key is initialised, or moves the pointer.
    auto lookup_args = [&](helper_env& h) {
        h.map_ptr(1, hash);
        h.stack(2, -8);
    };
    struct row {
        const char* name;
        bool capable;
        std::function<void(helper_env&)> setup;
        int id;
        int err;
        const char* msg;
    };
    // A null setup keeps the registers from make_env. That is enough for rows refused because of
    // the id, the prototype or the program type rather than an argument.
    const row rows[] = {
        {"helper id past the last", true, nullptr, __BPF_FUNC_MAX_ID, -EINVAL, "invalid func unknown#212\n"},
        {"negative helper id", true, nullptr, -1, -EINVAL, "invalid func unknown#-1\n"},
        {"helper the type does not offer", true, nullptr, 200, -EINVAL, "unknown func bpf_ringbuf_discard_dynptr#200\n"},
        {"a size as first argument", true, nullptr, BPF_FUNC_trace_printk, -EINVAL,
         "kernel subsystem misconfigured func bpf_trace_printk#6\n"},
        {"a spin-lock argument without its id marker", true, nullptr, BPF_FUNC_get_numa_node_id, -EINVAL,
         "kernel subsystem misconfigured func bpf_get_numa_node_id#42\n"},
        {"a callback helper given no callback", true, nullptr, BPF_FUNC_find_vma, -EINVAL,
         "kernel subsystem misconfigured func bpf_find_vma#180\n"},
        {"argument never written", true, [](helper_env& h) { mark_reg_not_init(h.env(), h.regs(), 1); },
         BPF_FUNC_map_lookup_elem, -EACCES, "R1 !read_ok\n"},
        {"number for a map", true, [](helper_env& h) { h.known(1, 0); }, BPF_FUNC_map_lookup_elem, -EACCES,
         "R1 type=scalar expected=map_ptr\n"},
        {"4 of 8 key bytes initialised", false,
         [&](helper_env& h) {
             // The key is 8 bytes and four are written from -8 up. The log names the first missing
             // byte as off -8+4.
             lookup_args(h);
             h.init_stack(-8, 4);
         },
         BPF_FUNC_map_lookup_elem, -EACCES, "invalid indirect read from stack R2 off -8+4 size 8\n"},
        {"key beyond the frame", true,
         [&](helper_env& h) {
             // Eight bytes from fp-4 would end 4 bytes above the frame, which is refused even
             // though this environment is capable.
             lookup_args(h);
             h.stack(2, -4);
         },
         BPF_FUNC_map_lookup_elem, -EINVAL, "invalid indirect access to stack R2 off=-4 size=8\n"},
        {"pointer into a helper's number argument", false,
         [&](helper_env& h) {
             // The key takes fp-24 to fp-17 and the 16-byte value fp-16 to fp-1, so one 24-byte
             // initialisation covers both. R4 accepts anything as a number, yet a stack pointer
             // there would reveal an address to an environment that is not capable.
             h.map_ptr(1, hash);
             h.init_stack(-24, 24);
             h.stack(2, -24);
             h.stack(3, -16);
             h.stack(4, 0);
         },
         BPF_FUNC_map_update_elem, -EACCES, "R4 leaks addr into helper function\n"},
        {"update of a map programs only read", true,
         [&](helper_env& h) {
             // Key, value and flags are all valid, so the map's BPF_F_RDONLY_PROG flag alone
             // causes the refusal.
             h.map_ptr(1, rdonly);
             h.stack(2, -24);
             h.stack(3, -16);
             h.init_stack(-24, 24);
             h.known(4, 0);
         },
         BPF_FUNC_map_update_elem, -EACCES, "write into map forbidden\n"},
        {"size with umin 0 where zero is refused", true,
         [](helper_env& h) {
             // This prototype uses ARG_CONST_SIZE, so a size that could be 0 is refused. The same
             // range passes later through the prototype with ARG_CONST_SIZE_OR_ZERO.
             h.stack(1, -16);
             h.range(2, 0, 8);
             h.known(3, 0);
         },
         BPF_FUNC_probe_read, -EACCES, "R2 invalid zero-sized read: u64=[0,8]\n"},
        {"size reaching 2^29", true,
         [](helper_env& h) {
             // The upper bound 2^29 is itself already too large, whatever buffer the pointer
             // names.
             h.stack(1, -16);
             h.range(2, 1, u64(1) << 29);
             h.known(3, 0);
         },
         BPF_FUNC_probe_read, -EACCES, "R2 unbounded memory access, use 'var &= const' or 'if (var < const)'\n"},
        {"size that may be negative", true,
         [](helper_env& h) {
             // The unsigned minimum is 0 here as well, but the log complains about the sign, which
             // shows that the signed minimum is tested before the zero-size rule.
             h.stack(1, -16);
             h.range(2, -1, 8);
             h.known(3, 0);
         },
         BPF_FUNC_probe_read, -EACCES, "R2 min value is negative, either use unsigned or 'var &= const'\n"},
        {"size beyond the buffer", true,
         [](helper_env& h) {
             // 17 bytes from fp-16 end one byte above the frame. Exactly 16 is accepted in the
             // raw-mode test below.
             h.stack(1, -16);
             h.known(2, 17);
             h.known(3, 0);
         },
         BPF_FUNC_probe_read, -EINVAL, "invalid indirect access to stack R1 off=-16 size=17\n"},
        {"release of an unreferenced socket", true, [](helper_env& h) { h.ptr(1, PTR_TO_SOCKET); },
         BPF_FUNC_sk_release, -EINVAL, "R1 must be referenced when passed to release function\n"},
        {"release of a reference never acquired", true,
         [](helper_env& h) {
             // A non-zero id is enough to count as referenced, so the argument check passes. The
             // release then looks for 99 among the frame's references and finds no such entry.
             h.ptr(1, PTR_TO_SOCKET);
             h.regs()[1].ref_obj_id = 99;
         },
         BPF_FUNC_sk_release, -EINVAL, "func bpf_sk_release#86 reference has not been acquired before\n"},
        {"release at an offset", true,
         [](helper_env& h) {
             // The offset is refused during the argument check, before the id 99 is looked up, so
             // the message differs from that of the row above.
             h.ptr(1, PTR_TO_SOCKET, 8);
             h.regs()[1].ref_obj_id = 99;
         },
         BPF_FUNC_sk_release, -EINVAL,
         "R1 must have zero offset when passed to release func or trusted arg to kfunc\n"},
        {"two referenced sockets", true,
         [](helper_env& h) {
             // A call can track one reference id. The log gives the register, its own id and the
             // id seen earlier, hence "R2 4 3".
             h.ptr(1, PTR_TO_SOCKET);
             h.ptr(2, PTR_TO_SOCKET);
             h.regs()[1].ref_obj_id = 3;
             h.regs()[2].ref_obj_id = 4;
         },
         BPF_FUNC_get_current_pid_tgid, -EFAULT, "verifier internal error: more than one arg with ref_obj_id R2 4 3\n"},
        {"tail call holding a reference", true,
         [&](helper_env& h) {
             // The reference is not passed to the call at all. Holding it is enough, because a
             // successful tail call does not come back to code that could release it.
             ASSERT_GT(acquire_reference_state(h.env(), 0), 0);
             h.map_ptr(2, progs);
             h.known(3, 0);
         },
         BPF_FUNC_tail_call, -EINVAL, "tail_call would lead to reference leak\n"},
        {"tail call in a program with subprograms", true,
         [&](helper_env& h) {
             // The count includes the main program, so 2 means one real subprogram.
             h.env()->subprog_cnt = 2;
             h.map_ptr(2, progs);
             h.known(3, 0);
         },
         BPF_FUNC_tail_call, -EINVAL, "tail_calls are not allowed in non-JITed programs with bpf-to-bpf calls\n"},
        {"tail call through a hash map", true,
         [&](helper_env& h) {
             // The tail-call key check refuses the map type itself, so the log does not carry the
             // "cannot pass map_type" text of the general pairing check.
             h.map_ptr(2, hash);
             h.known(3, 0);
         },
         BPF_FUNC_tail_call, -EINVAL, "kernel subsystem misconfigured verifier\n"},
        {"lookup in a queue", true,
         [&](helper_env& h) {
             // A queue has key size 0, so the key argument turns into an empty read and fails
             // before the map type is compared with the helper.
             h.map_ptr(1, queue);
             h.stack(2, -8);
         },
         BPF_FUNC_map_lookup_elem, -EACCES, "invalid zero-sized read\n"},
        {"push into a hash map", true,
         [&](helper_env& h) {
             // The 16 value bytes are initialised and the flags are known, so the arguments pass
             // and the pairing of map type and helper is what fails.
             h.map_ptr(1, hash);
             h.stack(2, -16);
             h.init_stack(-16, 16);
             h.known(3, 0);
         },
         BPF_FUNC_map_push_elem, -EINVAL, "cannot pass map_type 1 into func bpf_map_push_elem#87\n"},
        {"lookup in a program array", true,
         [&](helper_env& h) {
             h.map_ptr(1, progs);
             h.stack(2, -8);
             h.init_stack(-8, 8);
         },
         BPF_FUNC_map_lookup_elem, -EINVAL, "cannot pass map_type 3 into func bpf_map_lookup_elem#1\n"},
        {"socket map updated by a socket-operations program", true,
         [&](helper_env& h) {
             // The program type is the deciding input: the next test passes the same arguments
             // from a traffic-control program and succeeds.
             h.e->env.prog->type = BPF_PROG_TYPE_SOCK_OPS;
             h.map_ptr(1, sockmap);
             h.stack(2, -8);
             h.init_stack(-8, 8);
             h.ptr(3, PTR_TO_SOCKET);
             h.known(4, 0);
         },
         BPF_FUNC_map_update_elem, -EINVAL, "cannot update sockmap in this context\n"},
        {"socket map popped", true,
         [&](helper_env& h) {
             h.map_ptr(1, sockmap);
             h.stack(2, -8);
         },
         BPF_FUNC_map_pop_elem, -EINVAL, "invalid arg_type for sockmap/sockhash\n"},
        {"local storage with flags", true,
         [&](helper_env& h) {
             // The flags argument has to be a known 0. A known 1 is refused although the prototype
             // would take any number.
             h.map_ptr(1, cgroup_storage);
             h.known(2, 1);
         },
         BPF_FUNC_get_local_storage, -EINVAL, "get_local_storage() doesn't support non-zero flags\n"},
        {"function address in a socket filter", true, nullptr, BPF_FUNC_get_func_ip, -ENOTSUPP,
         "func bpf_get_func_ip#173 not supported for program type 1\n"},
        {"stack traces", true,
         [](helper_env& h) {
             h.stack(2, -16);
             h.known(3, 16);
             h.known(4, 0);
         },
         BPF_FUNC_get_stack, -ENOTSUPP, "func bpf_get_stack#67 not supported without CONFIG_PERF_EVENTS\n"},
        {"socket cast without kernel BTF", true, [](helper_env& h) { h.ptr(1, PTR_TO_SOCKET); },
         BPF_FUNC_skc_to_tcp_sock, -EINVAL, "invalid return type 8 of func bpf_skc_to_tcp_sock#137\n"},
        {"socket-common argument given a number", true, [](helper_env& h) { h.known(1, 1); },
         BPF_FUNC_skc_to_tcp_sock, -EACCES, "R1 type=scalar expected=sock_common, sock, tcp_sock, xdp_sock, ptr_, trusted_ptr_\n"},
        {"ring-buffer size not constant", true,
         [](helper_env& h) {
             // The range 1 to 64 is bounded but not exact, and the record size must be a constant
             // because it becomes the size of the returned memory. R1 has no map behind it, since
             // the check stops at R2.
             h.ptr(1, CONST_PTR_TO_MAP);
             h.range(2, 1, 64);
             h.known(3, 0);
         },
         BPF_FUNC_ringbuf_reserve, -EACCES, "R2 is not a known constant'\n"},
    };
    // The maps are shared by all rows, while registers, stack and references start anew. An ASSERT
    // that fails inside a setup leaves just that lambda, so the call below still runs.
    for (const row& r : rows) {
        helper_env h(r.capable);
        if (r.setup)
            r.setup(h);
        EXPECT_EQ(h.call(r.id), r.err) << r.name << "\n" << verifier_log();
        EXPECT_NE(verifier_log().find(r.msg), std::string::npos) << r.name << "\n" << verifier_log();
    }
}

TEST(HelperCall, SocketMapUpdatedByATrafficControlProgram)
{
    test_map sockmap(BPF_MAP_TYPE_SOCKMAP, 4, 4);
    helper_env h(true);
    h.e->env.prog->type = BPF_PROG_TYPE_SCHED_CLS;
    h.map_ptr(1, sockmap);
    h.stack(2, -8);
    h.init_stack(-8, 8);
    h.ptr(3, PTR_TO_SOCKET);
    h.known(4, 0);
    EXPECT_EQ(h.call(BPF_FUNC_map_update_elem), 0) << verifier_log();
}

TEST(HelperCall, MemoryArgumentsListTheirTypes)
{
    // A register of no memory type: every memory type is named.
    test_map hash(BPF_MAP_TYPE_HASH);
    helper_env h(true);
    h.map_ptr(1, hash);
    h.known(2, 5);
    EXPECT_EQ(h.call(BPF_FUNC_map_lookup_elem), -EACCES);
    // rfind with position 0 matches at the start of the log and nowhere else, so the type list has
    // to be the first thing logged.
    EXPECT_EQ(verifier_log().rfind("R2 type=scalar expected=fp, pkt, pkt_meta, map_key, map_value, mem, ringbuf_mem, "
                                   "buf, trusted_ptr_\n",
                                   0),
              0u)
        << verifier_log();
}

TEST(HelperCall, LookupWithAStackKey)
{
    test_map hash(BPF_MAP_TYPE_HASH);
    for (bool capable : {false, true}) {
        helper_env h(capable);
        h.map_ptr(1, hash);
        h.stack(2, -8);
        h.init_stack(-8, 8);
        ASSERT_EQ(h.call(BPF_FUNC_map_lookup_elem), 0) << verifier_log();
        const bpf_reg_state* r = h.regs();
        // The result may be null, so it needs a non-zero id: a null test on one copy can then
        // settle every register that shares the id. A map lookup acquires nothing, hence the zero
        // ref_obj_id.
        EXPECT_EQ(r[0].type, PTR_TO_MAP_VALUE | PTR_MAYBE_NULL);
        EXPECT_EQ(r[0].map_ptr, hash.map);
        EXPECT_EQ(r[0].off, 0);
        EXPECT_NE(r[0].id, 0u);
        EXPECT_EQ(r[0].ref_obj_id, 0u);
        for (int i = 1; i <= 5; i++)
            EXPECT_EQ(r[i].type, NOT_INIT) << i;
        // Both runs record the map and set the unprivileged mark, so the mark does not follow the
        // capability of the environment.
        EXPECT_EQ(bpf_map_ptr_of(&h.e->ia(0)), hash.map);
        EXPECT_EQ(bpf_map_ptr_unpriv(&h.e->ia(0)), true);
    }
}

TEST(HelperCall, UpdateAndDeleteWithStackBuffers)
{
    test_map hash(BPF_MAP_TYPE_HASH), other(BPF_MAP_TYPE_HASH);
    helper_env h(false);
    // Written once for three calls: helper calls wipe argument registers, but a buffer they read
    // stays initialised.
    h.init_stack(-24, 24);
    h.map_ptr(1, hash);
    h.stack(2, -24);
    h.stack(3, -16);
    h.known(4, 0);
    ASSERT_EQ(h.call(BPF_FUNC_map_update_elem), 0) << verifier_log();
    EXPECT_EQ(h.regs()[0].type, SCALAR_VALUE);
    // Instruction 0 still carries the map recorded by the update. Using the same map again agrees
    // with that record, so the conflict arises with the third call.
    h.map_ptr(1, hash);
    h.stack(2, -24);
    ASSERT_EQ(h.call(BPF_FUNC_map_delete_elem), 0) << verifier_log();
    // The same instruction reached with another map: no single map.
    h.map_ptr(1, other);
    h.stack(2, -24);
    ASSERT_EQ(h.call(BPF_FUNC_map_delete_elem), 0) << verifier_log();
    EXPECT_TRUE(bpf_map_ptr_poisoned(&h.e->ia(0)));
}

TEST(HelperCall, NullWhereAMapValueMayBeNull)
{
    test_map hash(BPF_MAP_TYPE_HASH);
    helper_env h(false);
    h.map_ptr(1, hash);
    // A known zero stands for null and is accepted by PTR_MAYBE_NULL. A known 1, tried next, is
    // neither null nor a map value pointer.
    h.known(2, 0);
    EXPECT_EQ(h.call(BPF_FUNC_get_current_uid_gid), 0) << verifier_log();
    h.map_ptr(1, hash);
    h.known(2, 1);
    EXPECT_EQ(h.call(BPF_FUNC_get_current_uid_gid), -EACCES) << verifier_log();
}

TEST(HelperCall, RawModeBufferIsWrittenAndBoundsTheResult)
{
    for (bool capable : {false, true}) {
        helper_env h(capable);
        h.stack(1, -16);
        h.known(2, 16);
        h.known(3, 0);
        ASSERT_EQ(h.call(BPF_FUNC_probe_read_kernel_str), 0) << verifier_log();
        // Nothing wrote these bytes before the call. As the size is exactly 16, the helper is
        // taken to fill all of them, and they become readable without a known value.
        for (int off = -16; off < 0; off++)
            EXPECT_EQ(h.slot_byte(off), STACK_MISC) << off;
        const bpf_reg_state* r0 = &h.regs()[0];
        EXPECT_EQ(r0->type, SCALAR_VALUE);
        // The prototype promises just an integer. The bounds come from a rule for this helper: at
        // most the size passed in R2, and at least -4095, the lowest error number. The 32-bit
        // bounds must follow, or a comparison of the lower half would learn nothing.
        EXPECT_EQ(r0->smax_value, 16);
        EXPECT_EQ(r0->smin_value, -4095);
        EXPECT_EQ(r0->s32_max_value, 16);
        EXPECT_EQ(r0->s32_min_value, -4095);
    }
    // A size that is not exact: the bytes must be initialised already.
    helper_env h(true);
    // A capable environment would otherwise let uninitialised stack be read, which would hide the
    // refusal.
    h.e->env.allow_uninit_stack = false;
    h.stack(1, -16);
    // With a size between 1 and 16 the helper may fill a single byte, so the verifier cannot mark
    // the buffer as written. It checks the largest size as a read instead, hence "size 16" in the
    // log.
    h.range(2, 1, 16);
    h.known(3, 0);
    EXPECT_EQ(h.call(BPF_FUNC_probe_read_kernel_str), -EACCES);
    EXPECT_NE(verifier_log().find("invalid indirect read from stack R1 off -16+0 size 16\n"), std::string::npos)
        << verifier_log();
    // Zero allowed.
    helper_env z(true);
    z.stack(1, -16);
    // Uninitialised stack is still allowed in this environment, so the inexact size is no obstacle
    // and the minimum of 0 is what is tried.
    z.range(2, 0, 8);
    z.known(3, 0);
    EXPECT_EQ(z.call(BPF_FUNC_probe_read_kernel_str), 0) << verifier_log();
}

TEST(HelperCall, ProcessorIdIsZero)
{
    helper_env h(true);
    ASSERT_EQ(h.call(BPF_FUNC_get_smp_processor_id), 0) << verifier_log();
    const bpf_reg_state* r0 = &h.regs()[0];
    EXPECT_EQ(r0->type, SCALAR_VALUE);
    // The result has to be an exact constant, so var_off and the signed and unsigned bounds must
    // all agree on 0.
    EXPECT_TRUE(tnum_equals_const(r0->var_off, 0));
    EXPECT_EQ(r0->umax_value, 0u);
    EXPECT_EQ(r0->smin_value, 0);
}

TEST(HelperCall, TailCallKeyIsRecorded)
{
    test_map progs(BPF_MAP_TYPE_PROG_ARRAY, 4, 4);
    helper_env h(true);
    h.map_ptr(2, progs);
    h.known(3, 2);
    ASSERT_EQ(h.call(BPF_FUNC_tail_call), 0) << verifier_log();
    // A program continues after a tail call only when it failed, and the helper returns nothing,
    // so R0 must not be readable.
    EXPECT_EQ(h.regs()[0].type, NOT_INIT);
    EXPECT_FALSE(bpf_map_key_poisoned(&h.e->ia(0)));
    EXPECT_EQ(bpf_map_key_immediate(&h.e->ia(0)), 2u);
    // The first call wiped R1, so the context pointer must be put back before the instruction is
    // checked again.
    h.ptr(1, PTR_TO_CTX);
    h.map_ptr(2, progs);
    // Key 3 is valid for 4 entries but differs from the 2 already recorded for this instruction.
    // One record cannot hold two keys, so it is poisoned rather than overwritten.
    h.known(3, 3);
    ASSERT_EQ(h.call(BPF_FUNC_tail_call), 0) << verifier_log();
    EXPECT_TRUE(bpf_map_key_poisoned(&h.e->ia(0)));
    // A key past the array poisons the record at once.
    helper_env k(true);
    k.map_ptr(2, progs);
    // The call is still accepted, since a key out of range makes a tail call fail at run time.
    // What is lost is the constant key in the record.
    k.known(3, 4);
    ASSERT_EQ(k.call(BPF_FUNC_tail_call), 0) << verifier_log();
    EXPECT_TRUE(bpf_map_key_poisoned(&k.e->ia(0)));
}

TEST(HelperCall, RingBufferRecordIsAReference)
{
    test_map rb(BPF_MAP_TYPE_RINGBUF, 0, 0);
    helper_env h(true);
    h.map_ptr(1, rb);
    h.known(2, 24);
    h.known(3, 0);
    ASSERT_EQ(h.call(BPF_FUNC_ringbuf_reserve), 0) << verifier_log();
    const bpf_reg_state* r0 = &h.regs()[0];
    EXPECT_EQ(r0->type, PTR_TO_MEM | MEM_RINGBUF | PTR_MAYBE_NULL);
    // The constant in R2 becomes the size of the memory R0 points to, so later accesses are
    // checked against 24 bytes.
    EXPECT_EQ(r0->mem_size, 24u);
    EXPECT_NE(r0->ref_obj_id, 0u);
    // The same number identifies the pointer for null checks and the reference to release, so
    // finding the pointer null can also drop the reference.
    EXPECT_EQ(r0->id, r0->ref_obj_id);
    ASSERT_EQ(h.e->frame()->acquired_refs, 1u);
    EXPECT_EQ(h.e->frame()->refs[0].id, r0->id);
    // Reserving from a hash map is refused.
    test_map hash(BPF_MAP_TYPE_HASH);
    helper_env m(true);
    m.map_ptr(1, hash);
    m.known(2, 24);
    m.known(3, 0);
    EXPECT_EQ(m.call(BPF_FUNC_ringbuf_reserve), -EINVAL);
    EXPECT_NE(verifier_log().find("cannot pass map_type 1 into func bpf_ringbuf_reserve#131\n"), std::string::npos);
}

TEST(References, ReleaseInvalidatesEveryCopy)
{
    for (bool capable : {false, true}) {
        helper_env h(capable);
        int id = acquire_reference_state(h.env(), 3);
        ASSERT_GT(id, 0);
        h.ptr(1, PTR_TO_SOCKET);
        h.regs()[1].ref_obj_id = u32(id);
        // R1 is wiped by the call in any case, so the copies that show the effect of the release
        // are one in R6 and one spilled at fp-8.
        h.regs()[6] = h.regs()[1];
        ASSERT_EQ(h.e->access(insn(BPF_STX | BPF_MEM | BPF_DW, 10, 6, -8), 10, BPF_WRITE, 6), 0) << verifier_log();
        ASSERT_EQ(h.call(BPF_FUNC_sk_release), 0) << verifier_log();
        EXPECT_EQ(h.e->frame()->acquired_refs, 0u);
        // A capable program may go on using the stale value as an unknown number. For others that
        // would expose a kernel address, so the register becomes unreadable.
        u32 gone = capable ? SCALAR_VALUE : NOT_INIT;
        EXPECT_EQ(h.regs()[6].type, gone);
        EXPECT_EQ(h.e->frame()->stack[0].spilled_ptr.type, gone);
        // A second release of the same reference finds no entry.
        EXPECT_EQ(release_reference(h.env(), id), -EINVAL);
    }
}

TEST(References, LeakNamesTheAcquiringInstruction)
{
    helper_env h(true);
    // R1 is the context pointer from make_env. The call sits at instruction 0, which is the
    // alloc_insn the leak report must name.
    ASSERT_EQ(h.call(BPF_FUNC_sk_lookup_tcp), 0) << verifier_log();
    u32 id = h.regs()[0].ref_obj_id;
    ASSERT_NE(id, 0u);
    EXPECT_EQ(h.regs()[0].type, PTR_TO_SOCKET);
    verifier_log().clear();
    EXPECT_EQ(check_reference_leak(h.env()), -EINVAL);
    EXPECT_EQ(verifier_log(), "Unreleased reference id=" + std::to_string(id) + " alloc_insn=0\n");
}

TEST(References, ReleaseMovesTheLastEntry)
{
    helper_env h(true);
    int a = acquire_reference_state(h.env(), 1), b = acquire_reference_state(h.env(), 2),
        c = acquire_reference_state(h.env(), 3);
    ASSERT_EQ(release_reference_state(h.e->frame(), a), 0);
    ASSERT_EQ(h.e->frame()->acquired_refs, 2u);
    // The list a, b, c becomes c, b: the last entry fills the gap left by a. The order of the list
    // therefore does not tell the order of acquisition, and entries have to be found by id.
    EXPECT_EQ(h.e->frame()->refs[0].id, u32(c));
    EXPECT_EQ(h.e->frame()->refs[1].id, u32(b));
    // A callback cannot release its caller's reference.
    h.e->frame()->in_callback_fn = true;
    h.e->frame()->frameno = 1;
    // The frame now counts as a callback in frame 1, while b was acquired outside it. The release
    // is refused, and the leak check below ignores the two entries still held, as they are the
    // caller's to release.
    EXPECT_EQ(release_reference_state(h.e->frame(), b), -EINVAL);
    EXPECT_EQ(check_reference_leak(h.env()), 0);
}

TEST(SpinLocks, OneLockAtATime)
{
    test_map locked(BPF_MAP_TYPE_ARRAY, 4, 16), plain(BPF_MAP_TYPE_ARRAY, 4, 16);
    locked.spin_lock_at(4);
    // With a btf pointer set, the plain map fails for its missing lock field and not for missing
    // type information.
    plain.map->btf = reinterpret_cast<btf*>(&dummy_btf);
    struct row {
        const char* name;
        std::function<void(helper_env&)> setup;
        int id;
        int err;
        const char* msg;
    };
    // Takes the lock, checks that the state remembers it as the pair of map and register id, then
    // rebuilds R1, which the call wiped. A following call therefore starts from the same map value
    // pointer.
    auto lock_first = [&](helper_env& h) {
        h.value(1, locked, 4);
        h.regs()[1].id = 7;
        ASSERT_EQ(h.call(BPF_FUNC_spin_lock), 0) << verifier_log();
        EXPECT_EQ(h.e->st->active_lock_ptr, locked.map);
        EXPECT_EQ(h.e->st->active_lock_id, 7u);
        h.value(1, locked, 4);
        h.regs()[1].id = 7;
    };
    // The lock lies at offset 4 of the value, so a pointer at offset 4 names it and one at offset
    // 0 does not.
    const row rows[] = {
        {"two locks", lock_first, BPF_FUNC_spin_lock, -EINVAL, "Locking two bpf_spin_locks are not allowed\n"},
        {"unlock through another pointer",
         [&](helper_env& h) {
             lock_first(h);
             // Same map and same offset, but another id stands for a value from another lookup,
             // which may be a different element with its own lock.
             h.regs()[1].id = 8;
         },
         BPF_FUNC_spin_unlock, -EINVAL, "bpf_spin_unlock of different lock\n"},
        {"unlock without a lock", [&](helper_env& h) { h.value(1, locked, 4); }, BPF_FUNC_spin_unlock, -EINVAL,
         "bpf_spin_unlock without taking a lock\n"},
        {"lock off the field", [&](helper_env& h) { h.value(1, locked, 0); }, BPF_FUNC_spin_lock, -EINVAL,
         "off 0 doesn't point to 'struct bpf_spin_lock' that is at 4\n"},
        {"value without a lock", [&](helper_env& h) { h.value(1, plain, 0); }, BPF_FUNC_spin_lock, -EINVAL,
         "map '' has no valid bpf_spin_lock\n"},
        {"map without BTF",
         [&](helper_env& h) {
             test_map* m = &plain;
             h.value(1, *m, 0);
             plain.map->btf = nullptr;
         },
         BPF_FUNC_spin_lock, -EINVAL, "map '' has to have BTF in order to use bpf_spin_lock\n"},
    };
    for (const row& r : rows) {
        // The "map without BTF" row clears this pointer on the shared map, so it is restored
        // before each row to keep the rows independent.
        plain.map->btf = reinterpret_cast<btf*>(&dummy_btf);
        helper_env h(true);
        r.setup(h);
        EXPECT_EQ(h.call(r.id), r.err) << r.name << "\n" << verifier_log();
        EXPECT_NE(verifier_log().find(r.msg), std::string::npos) << r.name << "\n" << verifier_log();
    }
    // The matching unlock clears the lock.
    helper_env h(true);
    lock_first(h);
    ASSERT_EQ(h.call(BPF_FUNC_spin_unlock), 0) << verifier_log();
    EXPECT_EQ(h.e->st->active_lock_ptr, nullptr);
}

TEST(Dynptrs, SlotsAndOverwrites)
{
    test_map array(BPF_MAP_TYPE_ARRAY, 4, 16), rb(BPF_MAP_TYPE_RINGBUF, 0, 0);
    // Makes a dynptr over the first 8 bytes of a 16-byte array value, with the dynptr itself at
    // fp+off, and returns the result of the call. It sets all four arguments, so it can be used at
    // any point.
    auto from_mem = [&](helper_env& h, s32 off) {
        h.value(1, array);
        h.known(2, 8);
        h.known(3, 0);
        h.stack(4, off);
        return h.call(BPF_FUNC_dynptr_from_mem);
    };
    // A dynptr takes two 8-byte slots. Offset -12 is not aligned to a slot, and -8 is aligned but
    // leaves room for one slot, as 16 bytes from there would end 8 above the frame.
    for (s32 off : {-12, -8}) {
        helper_env h(true);
        EXPECT_EQ(from_mem(h, off), -EINVAL) << off;
        EXPECT_NE(verifier_log().find("cannot pass in dynptr at an offset=" + std::to_string(off) + "\n"),
                  std::string::npos)
            << verifier_log();
    }
    {
        helper_env h(true);
        ASSERT_EQ(from_mem(h, -16), 0) << verifier_log();
        for (int off = -16; off < 0; off++)
            EXPECT_EQ(h.slot_byte(off), STACK_DYNPTR) << off;
        // The first slot is the one at the lower address, fp-16, which is stack[1] because slots
        // count downwards.
        EXPECT_TRUE(h.e->frame()->stack[1].spilled_ptr.dynptr.first_slot);
        EXPECT_FALSE(h.e->frame()->stack[0].spilled_ptr.dynptr.first_slot);
        EXPECT_EQ(h.e->frame()->stack[0].spilled_ptr.dynptr.type, u32(BPF_DYNPTR_TYPE_LOCAL));
        // One byte over the low slot destroys both slots.
        ASSERT_EQ(h.e->access(insn(BPF_ST | BPF_MEM | BPF_B, 10, 0, -10, 1), 10, BPF_WRITE, -1), 0) << verifier_log();
        // The store at fp-10 touches stack[1] alone, yet stack[0] must be invalidated too, since
        // half a dynptr means nothing. Only the byte just written gets the mark of ordinary data.
        EXPECT_EQ(h.slot_byte(-16), STACK_INVALID);
        EXPECT_EQ(h.slot_byte(-1), STACK_INVALID);
        EXPECT_EQ(h.slot_byte(-10), STACK_MISC);
    }
    {
        // The memory must be a map value.
        helper_env h(true);
        h.stack(1, -32);
        // The 8 bytes are initialised so that the general memory check passes, and the refusal
        // comes from the rule of this helper about where its data may live.
        h.init_stack(-32, 8);
        h.known(2, 8);
        h.known(3, 0);
        h.stack(4, -16);
        EXPECT_EQ(h.call(BPF_FUNC_dynptr_from_mem), -EACCES);
        EXPECT_NE(verifier_log().find("Unsupported reg type fp for bpf_dynptr_from_mem data\n"), std::string::npos);
    }
    {
        // A ring-buffer dynptr holds a reference: no overwrite, and it
        // must be submitted.
        helper_env h(true);
        h.map_ptr(1, rb);
        h.known(2, 8);
        h.known(3, 0);
        h.stack(4, -16);
        ASSERT_EQ(h.call(BPF_FUNC_ringbuf_reserve_dynptr), 0) << verifier_log();
        ASSERT_EQ(h.e->frame()->acquired_refs, 1u);
        verifier_log().clear();
        // The unreferenced dynptr above could be overwritten. Here the store would lose the only
        // handle to the reserved record, so it is refused and the reference stays held.
        EXPECT_EQ(h.e->access(insn(BPF_ST | BPF_MEM | BPF_W, 10, 0, -4, 1), 10, BPF_WRITE, -1), -EINVAL);
        EXPECT_NE(verifier_log().find("cannot overwrite referenced dynptr\n"), std::string::npos) << verifier_log();
        verifier_log().clear();
        EXPECT_EQ(check_reference_leak(h.env()), -EINVAL);
        // Submitting through the wrong offset, then the right one.
        h.stack(1, -8);
        // R1 at fp-8 points to the second slot, which is not the start of a dynptr. The refusal
        // leaves the reference in place, so the correct submit below can still succeed.
        h.known(2, 0);
        EXPECT_EQ(h.call(BPF_FUNC_ringbuf_submit_dynptr), -EINVAL);
        h.stack(1, -16);
        h.known(2, 0);
        ASSERT_EQ(h.call(BPF_FUNC_ringbuf_submit_dynptr), 0) << verifier_log();
        EXPECT_EQ(h.e->frame()->acquired_refs, 0u);
        // Submitting gives up the reference and the stack slots together, so the leak check passes
        // and the slots are free for other use.
        EXPECT_EQ(h.slot_byte(-16), STACK_INVALID);
        EXPECT_EQ(check_reference_leak(h.env()), 0);
        // Nothing left to submit.
        h.stack(1, -16);
        h.known(2, 0);
        EXPECT_EQ(h.call(BPF_FUNC_ringbuf_submit_dynptr), -EINVAL);
        EXPECT_NE(verifier_log().find("arg 1 is an unacquired reference\n"), std::string::npos) << verifier_log();
    }
}

TEST(HelperCall, VariableOffsetRawBufferMustBeInitialised)
{
    helper_env h(true);
    h.e->env.allow_uninit_stack = false;
    h.stack(1, -16);
    // The buffer starts anywhere from fp-16 to fp-8. The size is exact, but which 8 bytes the
    // helper fills is not known, so none can be marked as written and the call counts as a read.
    // The bounds are set by hand to match; the mask 0xf in the log is the smallest that covers 0
    // to 8.
    h.regs()[1].var_off = tnum_range(0, 8);
    h.regs()[1].smin_value = 0;
    h.regs()[1].smax_value = 8;
    h.regs()[1].umax_value = 8;
    h.known(2, 8);
    h.known(3, 0);
    EXPECT_EQ(h.call(BPF_FUNC_probe_read_kernel_str), -EACCES);
    EXPECT_NE(verifier_log().find("invalid indirect read from stack R1 var_off (0x0; 0xf)+0 size 8\n"),
              std::string::npos)
        << verifier_log();
}

// A frozen read-only map holding format strings.
char fmt_bytes[32];
// Hands out the start of the buffer and uses off just for the range check, so the caller adds the
// offset itself. The rows place their text at offset 4 and point R3 there, which would expose a
// caller that forgot to.
int fmt_addr(const bpf_map*, u64* imm, u32 off)
{
    if (off >= sizeof(fmt_bytes))
        return -EINVAL;
    *imm = u64(reinterpret_cast<unsigned long>(fmt_bytes));
    return 0;
}
const bpf_map_ops fmt_ops = {.map_direct_value_addr = fmt_addr};

TEST(HelperCall, ConstantStrings)
{
    test_map fmt(BPF_MAP_TYPE_ARRAY, 4, sizeof(fmt_bytes), BPF_F_RDONLY_PROG);
    fmt.map->ops = &fmt_ops;
    // A string counts as constant when programs cannot write the map and it is frozen against
    // later updates. The second map lacks the read-only flag and is refused for that.
    fmt.map->frozen = true;
    test_map writable(BPF_MAP_TYPE_ARRAY, 4, sizeof(fmt_bytes));
    writable.map->ops = &fmt_ops;
    struct row {
        const char* name;
        const char* text;  // at offset 4
        test_map* map;
        u64 data_len;
        int err;
        const char* msg;
    };
    // Each conversion consumes 8 bytes of data, so length 8 serves one "%d", while "%d %d" would
    // need 16.
    const row rows[] = {
        {"one argument for one conversion", "%d", &fmt, 8, 0, ""},
        {"two conversions, one argument", "%d %d", &fmt, 8, -EINVAL, "Invalid format string\n"},
        {"data not a multiple of 8", "%d", &fmt, 12, -EINVAL, ""},
        {"a map programs may write", "%d", &writable, 8, -EACCES, "R3 does not point to a readonly map'\n"},
        {"no terminating NUL", nullptr, &fmt, 8, -EINVAL, "string is not zero-terminated\n"},
    };
    for (const row& r : rows) {
        // The buffer is shared by the rows, so it is refilled each time. The filler holds no NUL,
        // which leaves the last row, whose text is null, without a terminator up to the end of the
        // value.
        std::memset(fmt_bytes, 'x', sizeof(fmt_bytes));
        if (r.text)
            std::memcpy(fmt_bytes + 4, r.text, std::strlen(r.text) + 1);
        helper_env h(true);
        h.known(1, 0);
        h.known(2, 0);
        h.value(3, *r.map, 4);
        h.stack(4, -16);
        // Sixteen initialised bytes cover the largest length used, 12, so that row fails because
        // of its length and not because of unread stack.
        h.init_stack(-16, 16);
        h.known(5, r.data_len);
        EXPECT_EQ(h.call(BPF_FUNC_snprintf), r.err) << r.name << "\n" << verifier_log();
        EXPECT_NE(verifier_log().find(r.msg), std::string::npos) << r.name << "\n" << verifier_log();
    }
}

TEST(HelperCall, KptrArguments)
{
    test_map m(BPF_MAP_TYPE_ARRAY, 4, 24);
    // Allocates the header with space for two fields. The map object's destructor frees it through
    // rec, as it does for a record made by spin_lock_at.
    m.rec = static_cast<btf_record*>(kzalloc(sizeof(btf_record) + 2 * sizeof(btf_field), GFP_KERNEL));
    m.rec->fields[m.rec->cnt++] = btf_field{.offset = 8, .size = 8, .type = BPF_KPTR_UNREF, .kptr = {}};
    m.rec->fields[m.rec->cnt++] = btf_field{.offset = 16, .size = 8, .type = BPF_KPTR_REF, .kptr = {}};
    m.rec->field_mask = BPF_KPTR;
    m.rec->spin_lock_off = m.rec->timer_off = m.rec->refcount_off = -EINVAL;
    m.map->record = m.rec;
    struct row {
        const char* name;
        s32 off;
        bool with_btf;
        int err;
        const char* msg;
    };
    // Offset 16 holds the one referenced kptr, so the row without BTF uses it: with a valid
    // target, the missing type information is the remaining cause.
    const row rows[] = {
        {"unreferenced kptr", 8, true, -EACCES, "off=8 kptr isn't referenced kptr\n"},
        {"no kptr there", 0, true, -EACCES, "off=0 doesn't point to kptr\n"},
        {"map without BTF", 16, false, -EINVAL, "map '' has to have BTF in order to use bpf_kptr_xchg\n"},
    };
    for (const row& r : rows) {
        m.map->btf = r.with_btf ? reinterpret_cast<btf*>(&dummy_btf) : nullptr;
        helper_env h(true);
        h.value(1, m, r.off);
        h.known(2, 0);
        EXPECT_EQ(h.call(BPF_FUNC_kptr_xchg), r.err) << r.name << "\n" << verifier_log();
        EXPECT_NE(verifier_log().find(r.msg), std::string::npos) << r.name << "\n" << verifier_log();
    }
    m.map->btf = nullptr;
}

TEST(References, NonOwningNeedsTheLock)
{
    helper_env h(true);
    bpf_reg_state reg{};
    reg.type = PTR_TO_BTF_ID | MEM_ALLOC;
    EXPECT_EQ(ref_set_non_owning(h.env(), &reg), -EFAULT);
    EXPECT_EQ(verifier_log(), "verifier internal error: ref_set_non_owning w/o active lock\n");
    // The check asks whether a lock is held, not which one, so any non-null address will do.
    h.e->st->active_lock_ptr = &reg;
    ASSERT_EQ(ref_set_non_owning(h.env(), &reg), 0);
    EXPECT_EQ(reg.type, PTR_TO_BTF_ID | MEM_ALLOC | NON_OWN_REF);
    verifier_log().clear();
    // Setting the mark twice is reported as an internal error, so a caller must pass a pointer
    // that does not carry it yet.
    EXPECT_EQ(ref_set_non_owning(h.env(), &reg), -EFAULT);
    EXPECT_EQ(verifier_log(), "verifier internal error: NON_OWN_REF already set\n");
    // reg is destroyed before h, so the pointer is cleared rather than left to outlive its target.
    h.e->st->active_lock_ptr = nullptr;
}

TEST(References, ScalarStructs)
{
    // Members as (name, type, bit offset) words.
    btf_table t;
    unsigned i32 = t.add(BTF_KIND_INT, "int", 0, 4, {32});
    unsigned ptr = t.add(BTF_KIND_PTR, "", 0, i32);
    unsigned arr2 = t.add(BTF_KIND_ARRAY, "", 0, 0, {i32, i32, 2});
    unsigned arr0 = t.add(BTF_KIND_ARRAY, "", 0, 0, {i32, i32, 0});
    unsigned cint = t.add(BTF_KIND_CONST, "", 0, i32);
    // Four 4-byte ints in 16 bytes: a at bit 0, the two elements of b from bit 32, c at bit 96.
    // The array and the const wrapper have to be looked through to reach the int.
    unsigned flat = t.add(BTF_KIND_STRUCT, "flat", 3, 16, {t.str("a"), i32, 0, t.str("b"), arr2, 32, t.str("c"), cint, 96});
    unsigned with_ptr = t.add(BTF_KIND_STRUCT, "with_ptr", 1, 4, {t.str("p"), ptr, 0});
    // An array without elements disqualifies the struct, whereas the struct below, which has no
    // members at all, counts as scalar because nothing in it fails.
    unsigned empty_arr = t.add(BTF_KIND_STRUCT, "empty_arr", 1, 0, {t.str("z"), arr0, 0});
    unsigned none = t.add(BTF_KIND_STRUCT, "none", 0, 0);
    // Nested five deep: n0 holds an int, each n(k+1) holds an n(k).
    unsigned n = t.add(BTF_KIND_STRUCT, "n0", 1, 4, {t.str("v"), i32, 0});
    std::vector<unsigned> nest = {n};
    // After the loop nest[k] is a struct with k+1 levels, counting itself.
    for (int k = 1; k < 5; k++) {
        n = t.add(BTF_KIND_STRUCT, "n" + std::to_string(k), 1, 4, {t.str("m"), n, 0});
        nest.push_back(n);
    }
    btf* b = t.done();
    helper_env h(true);
    // The last argument is the nesting depth reached so far, so a check from the outermost struct
    // starts at 0.
    auto scalar = [&](unsigned id) { return __btf_type_is_scalar_struct(h.env(), b, btf_type_by_id(b, id), 0); };
    EXPECT_TRUE(scalar(flat));
    EXPECT_FALSE(scalar(with_ptr));
    EXPECT_FALSE(scalar(empty_arr));
    EXPECT_TRUE(scalar(none));
    EXPECT_FALSE(scalar(i32));
    verifier_log().clear();
    // Four levels are accepted silently. One more, nest[4], is refused with a message even though
    // an int lies at the bottom, so the limit bounds the recursion.
    EXPECT_TRUE(scalar(nest[3]));
    EXPECT_EQ(verifier_log(), "");
    EXPECT_FALSE(scalar(nest[4]));
    EXPECT_EQ(verifier_log(), "max struct nesting depth exceeded\n");
}

}  // namespace
}  // namespace helper_test
