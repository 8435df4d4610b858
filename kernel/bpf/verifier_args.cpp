// Helper arguments: the 24 argument types and the register types each
// accepts, pointer offsets, and the memory and size checks shared with
// kfunc and global-function arguments.
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/errno.h>
#include <orvek/string.h>

#include "verifier_internal.h"

namespace orvek {

namespace {

// Decides whether the registers of a helper call fit the helper's prototype. check_func_arg
// handles one argument at a time: it checks that the register may be read, matches its type
// against a table, checks its offset and a reference it gives up, and then acts on the kind of
// argument. What one argument establishes, such as the map or the kptr field, is stored in the
// bpf_call_arg_meta record and read by later ones, so the arguments of a call must be checked in
// order with one shared record.
constexpr u64 BPF_MAX_VAR_SIZ = u64(1) << 29;

bool arg_type_is_release(u32 type) { return type & OBJ_RELEASE; }
bool type_is_pkt_pointer(u32 type)
{
    // Flags such as PTR_MAYBE_NULL are stripped first, so a flagged packet pointer counts as well.
    type = base_type(type);
    return type == PTR_TO_PACKET || type == PTR_TO_PACKET_META;
}
// The name of a BTF type, or "" when there is none.
const char* type_name(const struct btf* btf, u32 id)
{
    const btf_type* t = btf ? btf_type_by_id(btf, id) : nullptr;
    return t ? btf_name_by_offset(btf, t->name_off) : "";
}

// A type other than SCALAR_VALUE counts as a pointer here, NOT_INIT included, so the register must
// have passed the read check before.
bool is_pointer_value(const bpf_verifier_env* env, const bpf_reg_state* reg)
{
    return !env->allow_ptr_leaks && reg->type != SCALAR_VALUE;
}

// The register types an argument type accepts, ending at NOT_INIT, and the
// BTF id a typed pointer must match when the prototype names none.
struct bpf_reg_types {
    // Unused places are zero-filled and end the list, which relies on NOT_INIT being 0. A list of
    // 10 types has no end mark; the scan then stops at the array size.
    u32 types[10];
    // Read only for a register typed by a BTF id when the caller of check_reg_type passes no id of
    // its own.
    u32* btf_id;
};

const bpf_reg_types sock_types = {{PTR_TO_SOCK_COMMON, PTR_TO_SOCKET, PTR_TO_TCP_SOCK, PTR_TO_XDP_SOCK}, nullptr};
// The kernel's socket-common type: this image carries no kernel BTF, so
// its id is 0.
u32 btf_sock_common_id = 0;
// Takes BTF pointers besides the socket types; their struct is then compared with the id that
// btf_id points to.
const bpf_reg_types btf_id_sock_common_types = {
    {PTR_TO_SOCK_COMMON, PTR_TO_SOCKET, PTR_TO_TCP_SOCK, PTR_TO_XDP_SOCK, PTR_TO_BTF_ID, PTR_TO_BTF_ID | PTR_TRUSTED},
    &btf_sock_common_id};
// Of the BTF pointers only the trusted kind is listed, and check_reg_type lets it through for
// read-only arguments alone.
const bpf_reg_types mem_types = {{PTR_TO_STACK, PTR_TO_PACKET, PTR_TO_PACKET_META, PTR_TO_MAP_KEY, PTR_TO_MAP_VALUE,
                                  PTR_TO_MEM, PTR_TO_MEM | MEM_RINGBUF, PTR_TO_BUF, PTR_TO_BTF_ID | PTR_TRUSTED},
                                 nullptr};
// A lock sits either in a map value or in an object that the program allocated.
const bpf_reg_types spin_lock_types = {{PTR_TO_MAP_VALUE, PTR_TO_BTF_ID | MEM_ALLOC}, nullptr};
const bpf_reg_types fullsock_types = {{PTR_TO_SOCKET}, nullptr};
const bpf_reg_types scalar_types = {{SCALAR_VALUE}, nullptr};
const bpf_reg_types context_types = {{PTR_TO_CTX}, nullptr};
const bpf_reg_types ringbuf_mem_types = {{PTR_TO_MEM | MEM_RINGBUF}, nullptr};
const bpf_reg_types const_map_ptr_types = {{CONST_PTR_TO_MAP}, nullptr};
const bpf_reg_types btf_ptr_types = {{PTR_TO_BTF_ID, PTR_TO_BTF_ID | PTR_TRUSTED, PTR_TO_BTF_ID | MEM_RCU}, nullptr};
const bpf_reg_types percpu_btf_ptr_types = {{PTR_TO_BTF_ID | MEM_PERCPU, PTR_TO_BTF_ID | MEM_PERCPU | PTR_TRUSTED},
                                            nullptr};
const bpf_reg_types func_ptr_types = {{PTR_TO_FUNC}, nullptr};
const bpf_reg_types stack_ptr_types = {{PTR_TO_STACK}, nullptr};
const bpf_reg_types const_str_ptr_types = {{PTR_TO_MAP_VALUE}, nullptr};
const bpf_reg_types timer_types = {{PTR_TO_MAP_VALUE}, nullptr};
const bpf_reg_types kptr_types = {{PTR_TO_MAP_VALUE}, nullptr};
// A dynptr is either built in the program's own stack slots or handed to it as a constant pointer.
const bpf_reg_types dynptr_types = {{PTR_TO_STACK, CONST_PTR_TO_DYNPTR}, nullptr};

// The index is the base argument type, so the rows must keep the order of the enumeration. A null
// row makes check_reg_type report an internal error, which is why check_func_arg settles
// ARG_DONTCARE and ARG_ANYTHING before the lookup.
const bpf_reg_types* const compatible_reg_types[__BPF_ARG_TYPE_MAX] = {
    nullptr,                    // ARG_DONTCARE
    &const_map_ptr_types,       // ARG_CONST_MAP_PTR
    &mem_types,                 // ARG_PTR_TO_MAP_KEY
    &mem_types,                 // ARG_PTR_TO_MAP_VALUE
    &mem_types,                 // ARG_PTR_TO_MEM
    &scalar_types,              // ARG_CONST_SIZE
    &scalar_types,              // ARG_CONST_SIZE_OR_ZERO
    &context_types,             // ARG_PTR_TO_CTX
    nullptr,                    // ARG_ANYTHING: no type check
    &scalar_types,              // ARG_SCALAR
    &spin_lock_types,           // ARG_PTR_TO_SPIN_LOCK
    &sock_types,                // ARG_PTR_TO_SOCK_COMMON
    &fullsock_types,            // ARG_PTR_TO_SOCKET
    &btf_ptr_types,             // ARG_PTR_TO_BTF_ID
    &ringbuf_mem_types,         // ARG_PTR_TO_RINGBUF_MEM
    &scalar_types,              // ARG_CONST_ALLOC_SIZE_OR_ZERO
    &btf_id_sock_common_types,  // ARG_PTR_TO_BTF_ID_SOCK_COMMON
    &percpu_btf_ptr_types,      // ARG_PTR_TO_PERCPU_BTF_ID
    &func_ptr_types,            // ARG_PTR_TO_FUNC
    &stack_ptr_types,           // ARG_PTR_TO_STACK
    &const_str_ptr_types,       // ARG_PTR_TO_CONST_STR
    &timer_types,               // ARG_PTR_TO_TIMER
    &kptr_types,                // ARG_PTR_TO_KPTR
    &dynptr_types,              // ARG_PTR_TO_DYNPTR
};

// Works in two stages. The register's type, less the flags that the argument tolerates, must equal
// a listed type exactly; after that, a register typed by a BTF id is examined further, in most
// cases by its struct. A mismatch gives -EACCES, and a combination the tables do not provide for
// gives -EFAULT.
int check_reg_type(bpf_verifier_env* env, u32 regno, u32 arg_type, u32* arg_btf_id, bpf_call_arg_meta* meta)
{
    bpf_reg_state* reg = &cur_regs(env)[regno];
    const bpf_reg_types* compatible = base_type(arg_type) < __BPF_ARG_TYPE_MAX
                                          ? compatible_reg_types[base_type(arg_type)]
                                          : nullptr;
    if (!compatible) {
        verbose(env, "verifier internal error: unsupported arg type %d\n", arg_type);
        return -EFAULT;
    }

    // The flags the argument allows are not part of the comparison.
    u32 type = reg->type;
    // A flag is dropped only if the argument has it too. PTR_TO_MAP_VALUE | PTR_MAYBE_NULL thus
    // matches the plain PTR_TO_MAP_VALUE entry for an argument with PTR_MAYBE_NULL; for another
    // argument the flag stays and no entry is equal.
    if (arg_type & MEM_RDONLY)
        type &= ~MEM_RDONLY;
    if (arg_type & PTR_MAYBE_NULL)
        type &= ~PTR_MAYBE_NULL;
    // For plain memory it does not matter which kind of dynptr a slice was taken from.
    if (base_type(arg_type) == ARG_PTR_TO_MEM)
        type &= ~DYNPTR_TYPE_FLAG_MASK;
    // The exchange helper accepts kernel objects and program-allocated ones alike. Only the local
    // copy loses the flag; the switch below still sees it in reg->type.
    if (meta->func_id == BPF_FUNC_kptr_xchg && (type & MEM_ALLOC))
        type &= ~MEM_ALLOC;

    int n = 0;
    while (n < int(sizeof(compatible->types) / sizeof(compatible->types[0])) && compatible->types[n] != NOT_INIT)
        n++;
    int i = 0;
    for (; i < n; i++)
        if (type == compatible->types[i])
            break;
    if (i == n) {
        verbose(env, "R%d type=%s expected=", regno, reg_type_str(env, reg->type));
        for (int j = 0; j + 1 < n; j++)
            verbose(env, "%s, ", reg_type_str(env, compatible->types[j]));
        // The last name closes the line. Each table lists at least one type, so n - 1 is a valid
        // index.
        verbose(env, "%s\n", reg_type_str(env, compatible->types[n - 1]));
        return -EACCES;
    }

    // Other registers are fully described by their type; only BTF pointers need a look at the
    // struct behind them.
    if (base_type(reg->type) != PTR_TO_BTF_ID)
        return 0;

    // A helper may read a kernel object as plain bytes but not write to it, so the argument must
    // be marked MEM_RDONLY. The struct is not compared, as no particular one is expected.
    if (compatible == &mem_types) {
        if (!(arg_type & MEM_RDONLY)) {
            verbose(env, "%s() may write into memory pointed by R%d type=%s\n", func_id_name(meta->func_id), regno,
                    reg_type_str(env, reg->type));
            return -EACCES;
        }
        return 0;
    }

    switch (reg->type) {
    case PTR_TO_BTF_ID:
    case PTR_TO_BTF_ID | PTR_TRUSTED:
    case PTR_TO_BTF_ID | PTR_MAYBE_NULL:
    case PTR_TO_BTF_ID | MEM_RCU:
    case PTR_TO_BTF_ID | PTR_MAYBE_NULL | MEM_RCU:
        // An argument that gives up a reference needs a real object, so a pointer that may be null
        // is refused there even if the argument type tolerates null.
        if (type_may_be_null(reg->type) && (!type_may_be_null(arg_type) || arg_type_is_release(arg_type))) {
            verbose(env, "Possibly NULL pointer passed to helper arg%d\n", regno);
            return -EACCES;
        }
        // check_func_arg passes an id for ARG_PTR_TO_BTF_ID and ARG_PTR_TO_SPIN_LOCK; for other
        // kinds the table has to name one, and an id of 0 counts as missing.
        if (!arg_btf_id) {
            if (!compatible->btf_id || !*compatible->btf_id) {
                verbose(env, "verifier internal error: missing arg compatible BTF ID\n");
                return -EFAULT;
            }
            arg_btf_id = compatible->btf_id;
        }
        // The expected struct comes from the map field being exchanged and not from the prototype.
        // process_kptr_func must therefore have set kptr_field for an earlier argument.
        if (meta->func_id == BPF_FUNC_kptr_xchg) {
            if (!meta->kptr_field || map_kptr_match_type(env, meta->kptr_field, reg, u32(regno)))
                return -EACCES;
            return 0;
        }
        // The poison value is a placeholder that must have been replaced by now. It is compared as
        // a pointer, before the id is read through it.
        if (arg_btf_id == BPF_PTR_POISON) {
            verbose(env, "verifier internal error:");
            verbose(env, "R%d has non-overwritten BPF_PTR_POISON type\n", regno);
            return -EACCES;
        }
        // The last parameter asks for a strict match: an object to be released must be of the
        // expected type itself, not merely begin with it. bpf_sk_release is exempt, because the
        // socket structs are matched through their common first member.
        if (!btf_struct_ids_match(&env->log, reg->btf, reg->btf_id, reg->off, bpf_get_btf_kestrum(), *arg_btf_id,
                                  arg_type_is_release(arg_type) && meta->func_id != BPF_FUNC_sk_release)) {
            verbose(env, "R%d is of type %s but %s is expected\n", regno,
                    type_name(reg->btf, reg->btf_id), type_name(bpf_get_btf_kestrum(), *arg_btf_id));
            return -EACCES;
        }
        return 0;
    case PTR_TO_BTF_ID | MEM_ALLOC:
        // The lock helpers need no struct comparison here, as check_func_arg passes the lock on to
        // process_spin_lock. For the exchange, the object must fit the map field.
        if (meta->func_id != BPF_FUNC_spin_lock && meta->func_id != BPF_FUNC_spin_unlock &&
            meta->func_id != BPF_FUNC_kptr_xchg) {
            verbose(env, "verifier internal error: unimplemented handling of MEM_ALLOC\n");
            return -EFAULT;
        }
        if (meta->func_id == BPF_FUNC_kptr_xchg) {
            if (!meta->kptr_field || map_kptr_match_type(env, meta->kptr_field, reg, u32(regno)))
                return -EACCES;
        }
        return 0;
    case PTR_TO_BTF_ID | MEM_PERCPU:
    case PTR_TO_BTF_ID | MEM_PERCPU | PTR_TRUSTED:
        // There is no expected struct to compare: check_func_arg takes over the variable's own
        // type into meta.
        return 0;
    default:
        verbose(env, "verifier internal error: invalid PTR_TO_BTF_ID register for type match\n");
        return -EFAULT;
    }
}

// A map-value argument means something else for some maps.
int resolve_map_arg_type(bpf_verifier_env* env, const bpf_call_arg_meta* meta, u32* arg_type)
{
    // The map's type is read from meta, so the map argument has to come before the value argument.
    if (!meta->map_ptr) {
        verbose(env, "invalid map_ptr to access map->type\n");
        return -EACCES;
    }
    switch (meta->map_ptr->map_type) {
    case BPF_MAP_TYPE_SOCKMAP:
    case BPF_MAP_TYPE_SOCKHASH:
        // Socket maps take a socket pointer as their value and not bytes. The comparison includes
        // the flags, so a flagged map-value type ends in -EINVAL.
        if (*arg_type == ARG_PTR_TO_MAP_VALUE) {
            *arg_type = ARG_PTR_TO_BTF_ID_SOCK_COMMON;
        } else {
            verbose(env, "invalid arg_type for sockmap/sockhash\n");
            return -EINVAL;
        }
        break;
    case BPF_MAP_TYPE_BLOOM_FILTER:
        // A peek into a bloom filter passes the value in instead of getting it out. The
        // replacement carries no flags, so MEM_UNINIT is gone and the buffer must be initialised.
        if (meta->func_id == BPF_FUNC_map_peek_elem)
            *arg_type = ARG_PTR_TO_MAP_VALUE;
        break;
    default:
        break;
    }
    return 0;
}

// Programs may not write, user space has frozen the map, and no write that began earlier is still
// running. Only the three together mean that contents read at load time stay the same.
bool map_is_rdonly_for_progs(const bpf_map* map)
{
    return (map->map_flags & BPF_F_RDONLY_PROG) && map->frozen && !bpf_map_write_active(map);
}

// Reads the string while the program is being checked, so its bytes must be final and its address
// known. The tests before the read establish this, and they must stay ahead of it.
int check_reg_const_str(bpf_verifier_env* env, const bpf_reg_state* reg, u32 regno)
{
    bpf_map* map = reg->map_ptr;
    if (reg->type != PTR_TO_MAP_VALUE)
        return -EINVAL;
    if (!map_is_rdonly_for_progs(map)) {
        verbose(env, "R%d does not point to a readonly map'\n", regno);
        return -EACCES;
    }
    if (!tnum_is_const(reg->var_off)) {
        verbose(env, "R%d is not a constant address'\n", regno);
        return -EACCES;
    }
    if (!map->ops->map_direct_value_addr) {
        verbose(env, "no direct value access support for this map type\n");
        return -EACCES;
    }
    // Asks for the rest of the value from reg->off on: with a value_size of 64 and an off of 16,
    // 48 bytes.
    int err = check_map_access(env, regno, reg->off, int(map->value_size) - reg->off, false, ACCESS_HELPER);
    if (err)
        return err;
    u64 map_off = u64(s64(reg->off)) + reg->var_off.value;
    u64 map_addr;
    err = map->ops->map_direct_value_addr(map, &map_addr, u32(map_off));
    if (err) {
        verbose(env, "direct value access on string failed\n");
        return err;
    }
    const char* str = reinterpret_cast<const char*>(uintptr_t(map_addr)) + map_off;
    // The search ends with the map value, so a string that would run on into the next one is
    // refused.
    if (!memchr(str, 0, map->value_size - map_off)) {
        verbose(env, "string is not zero-terminated\n");
        return -EINVAL;
    }
    return 0;
}

// Ties a timer argument to its map. The place must be known exactly: the constant in var_off plus
// the fixed offset has to equal timer_off, so with a timer_off of 16 a constant of 8 and an off of
// 8 pass.
int process_timer_func(bpf_verifier_env* env, int regno, bpf_call_arg_meta* meta)
{
    const bpf_reg_state* reg = &cur_regs(env)[regno];
    bpf_map* map = reg->map_ptr;
    u64 val = reg->var_off.value;
    if (!tnum_is_const(reg->var_off)) {
        verbose(env, "R%d doesn't have constant offset. bpf_timer has to be at the constant offset\n", regno);
        return -EINVAL;
    }
    if (!map->btf) {
        verbose(env, "map '%s' has to have BTF in order to use bpf_timer\n", map->name);
        return -EINVAL;
    }
    if (!btf_record_has_field(map->record, BPF_TIMER)) {
        verbose(env, "map '%s' has no valid bpf_timer\n", map->name);
        return -EINVAL;
    }
    if (s64(map->record->timer_off) != s64(val) + reg->off) {
        verbose(env, "off %lld doesn't point to 'struct bpf_timer' that is at %d\n",
                static_cast<long long>(s64(val) + reg->off), map->record->timer_off);
        return -EINVAL;
    }
    // The timer has to be the first argument to name a map. It leaves map and map_uid for the
    // ARG_CONST_MAP_PTR case to compare with a map argument that follows.
    if (meta->map_ptr) {
        verbose(env, "verifier bug. Two map pointers in a timer helper\n");
        return -EFAULT;
    }
    meta->map_uid = int(reg->map_uid);
    meta->map_ptr = map;
    return 0;
}

// Finds the field that a kptr argument points to and stores it in meta, where check_reg_type looks
// when the object to be exchanged comes up. The offset is looked up in the record instead of being
// compared with one stored place, and a kptr that holds no reference is refused.
int process_kptr_func(bpf_verifier_env* env, int regno, bpf_call_arg_meta* meta)
{
    const bpf_reg_state* reg = &cur_regs(env)[regno];
    bpf_map* map = reg->map_ptr;
    if (!tnum_is_const(reg->var_off)) {
        verbose(env, "R%d doesn't have constant offset. kptr has to be at the constant offset\n", regno);
        return -EINVAL;
    }
    if (!map->btf) {
        verbose(env, "map '%s' has to have BTF in order to use bpf_kptr_xchg\n", map->name);
        return -EINVAL;
    }
    if (!btf_record_has_field(map->record, BPF_KPTR)) {
        verbose(env, "map '%s' has no valid kptr\n", map->name);
        return -EINVAL;
    }
    meta->map_ptr = map;
    u32 kptr_off = u32(reg->off + s64(reg->var_off.value));
    btf_field* field = btf_record_find(map->record, kptr_off, BPF_KPTR);
    if (!field) {
        verbose(env, "off=%d doesn't point to kptr\n", kptr_off);
        return -EACCES;
    }
    if (field->type != BPF_KPTR_REF) {
        verbose(env, "off=%d kptr isn't referenced kptr\n", kptr_off);
        return -EACCES;
    }
    meta->kptr_field = field;
    return 0;
}

// The buffer rules of a direct access, for the whole range a helper uses.
int check_helper_buffer_access(bpf_verifier_env* env, const bpf_reg_state* reg, int regno, int off, int size,
                               const char* buf_info, u32* max_access)
{
    if (off < 0) {
        verbose(env, "R%d invalid %s buffer access: off=%d, size=%d\n", regno, buf_info, off, size);
        return -EACCES;
    }
    // There is no known size to hold a variable offset against, so only the fixed part may differ
    // from 0.
    if (!tnum_is_const(reg->var_off) || reg->var_off.value) {
        char tn_buf[48];
        tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
        verbose(env, "R%d invalid variable buffer offset: off=%d, var_off=%s\n", regno, off, tn_buf);
        return -EACCES;
    }
    // Instead of being compared with a limit, the furthest byte in use is recorded: off 8 with
    // size 16 raises the mark to 24, and a shorter access leaves it alone. The real buffer must
    // turn out to be at least that long.
    if (*max_access < u32(off + size))
        *max_access = u32(off + size);
    return 0;
}

}  // namespace

// Checks that a helper may use access_size bytes from the pointer in regno, by the rules of the
// memory it points into. For a variable size the caller passes the maximum. meta may be null; it
// matters only for the stack, where it can permit uninitialised bytes.
int check_helper_mem_access(bpf_verifier_env* env, int regno, int access_size, bpf_access_type access_type,
                            bool zero_size_allowed, bpf_call_arg_meta* meta)
{
    bpf_reg_state* reg = &cur_regs(env)[regno];
    switch (base_type(reg->type)) {
    case PTR_TO_PACKET:
    case PTR_TO_PACKET_META:
        return check_packet_access(env, u32(regno), reg->off, access_size, zero_size_allowed);
    case PTR_TO_MAP_KEY:
        if (access_type == BPF_WRITE) {
            verbose(env, "R%d cannot write into %s\n", regno, reg_type_str(env, reg->type));
            return -EACCES;
        }
        // The fixed false at the end means that an empty access to a key is not allowed, whatever
        // the caller asked for.
        return check_mem_region_access(env, u32(regno), reg->off, access_size, reg->map_ptr->key_size, false);
    case PTR_TO_MAP_VALUE:
        // The map's own access flags are tested before the range, since they may forbid the
        // direction altogether.
        if (check_map_access_type(env, u32(regno), reg->off, access_size, access_type))
            return -EACCES;
        return check_map_access(env, u32(regno), reg->off, access_size, zero_size_allowed, ACCESS_HELPER);
    case PTR_TO_MEM:
        if ((reg->type & MEM_RDONLY) && access_type == BPF_WRITE) {
            verbose(env, "R%d cannot write into %s\n", regno, reg_type_str(env, reg->type));
            return -EACCES;
        }
        return check_mem_region_access(env, u32(regno), reg->off, access_size, reg->mem_size, zero_size_allowed);
    // Read-only and writable buffers have separate marks, so a long read of one does not demand
    // the same length of the other.
    case PTR_TO_BUF: {
        bool rdonly = reg->type & MEM_RDONLY;
        if (rdonly && access_type == BPF_WRITE) {
            verbose(env, "R%d cannot write into %s\n", regno, reg_type_str(env, reg->type));
            return -EACCES;
        }
        return check_helper_buffer_access(env, reg, regno, reg->off, access_size, rdonly ? "rdonly" : "rdwr",
                                          rdonly ? &env->prog->aux->max_rdonly_access
                                                 : &env->prog->aux->max_rdwr_access);
    }
    case PTR_TO_STACK:
        return check_stack_range_initialized(env, regno, reg->off, access_size, zero_size_allowed, ACCESS_HELPER,
                                             meta);
    case PTR_TO_BTF_ID:
        // Read as the program would read it, through the struct walk.
        return check_ptr_to_btf_access(env, cur_regs(env), u32(regno), reg->off, access_size, BPF_READ, -1);
    case PTR_TO_CTX:
        // Without a rewriting operation the context's size is only known
        // to the access check: its last byte is checked.
        if (!env->ops || !env->ops->convert_ctx_access) {
            // An empty access is settled first, because its last byte would be at offset -1. A
            // size of 8 tests the byte at offset 7.
            if (access_size == 0)
                return zero_size_allowed ? 0 : -EACCES;
            return check_mem_access(env, int(env->insn_idx), u32(regno), access_size - 1, BPF_B, access_type, -1,
                                    false, false);
        }
        [[fallthrough]];
    default:
        // An empty range at a known null touches nothing, so a helper with an optional buffer can
        // be called with null and 0.
        if (zero_size_allowed && access_size == 0 && register_is_null(reg))
            return 0;
        verbose(env, "R%d type=%s ", regno, reg_type_str(env, reg->type));
        verbose(env, "expected=%s\n", reg_type_str(env, PTR_TO_STACK));
        return -EACCES;
    }
}

// Checks a size register together with the memory it measures, which must be in the register just
// before it. The maximum counts: a size between 1 and 64 needs 64 usable bytes.
int check_mem_size_reg(bpf_verifier_env* env, bpf_reg_state* reg, u32 regno, bpf_access_type access_type,
                       bool zero_size_allowed, bpf_call_arg_meta* meta)
{
    // Stored before meta may be dropped below, so the maximum is known to the caller for variable
    // sizes as well.
    if (meta)
        meta->msize_max_value = reg->umax_value;
    // A size that is not known exactly cannot say which bytes a raw-mode
    // helper writes: the whole range must be initialised then.
    if (!tnum_is_const(reg->var_off))
        meta = nullptr;
    // A size that may be -1 would become a huge length once taken as unsigned.
    if (reg->smin_value < 0) {
        verbose(env, "R%d min value is negative, either use unsigned or 'var &= const'\n", regno);
        return -EACCES;
    }
    if (reg->umin_value == 0 && !zero_size_allowed) {
        verbose(env, "R%d invalid zero-sized read: u64=[%lld,%lld]\n", regno,
                static_cast<long long>(reg->umin_value), static_cast<long long>(reg->umax_value));
        return -EACCES;
    }
    // The limit of 1 << 29 also keeps the maximum within an int, to which it is converted for the
    // call below.
    if (reg->umax_value >= BPF_MAX_VAR_SIZ) {
        verbose(env, "R%d unbounded memory access, use 'var &= const' or 'if (var < const)'\n", regno);
        return -EACCES;
    }
    int err = check_helper_mem_access(env, int(regno) - 1, int(reg->umax_value), access_type, zero_size_allowed, meta);
    // The memory was judged by this size, so its bounds must count when states are compared.
    // Otherwise a path with a larger size could be taken for one already checked.
    if (!err)
        err = mark_chain_precision(env, int(regno));
    return err;
}

// The direction of the access is not known here, so the memory must pass both as readable and as
// writable. An empty range is allowed.
int check_kfunc_mem_size_reg(bpf_verifier_env* env, bpf_reg_state* reg, u32 regno)
{
    bpf_reg_state* mem_reg = &cur_regs(env)[regno - 1];
    bool may_be_null = type_may_be_null(mem_reg->type);
    // A pointer that may be null is checked as if it were not, since the memory rules do not match
    // the flagged type. The saved state goes back afterwards, on errors too, because the program
    // itself has tested nothing.
    bpf_reg_state saved = *mem_reg;
    bpf_call_arg_meta meta{};
    if (may_be_null)
        mem_reg->type &= ~PTR_MAYBE_NULL;
    int err = check_mem_size_reg(env, reg, regno, BPF_READ, true, &meta);
    if (!err)
        err = check_mem_size_reg(env, reg, regno, BPF_WRITE, true, &meta);
    if (may_be_null)
        *mem_reg = saved;
    return err;
}

// The counterpart for a size known in advance: mem_size bytes must be readable and writable. As
// above, the null flag is lifted for the check and then restored.
int check_mem_reg(bpf_verifier_env* env, bpf_reg_state* reg, u32 regno, u32 mem_size)
{
    // A known null has no memory behind it and is accepted as it is.
    if (register_is_null(reg))
        return 0;
    bool may_be_null = type_may_be_null(reg->type);
    bpf_reg_state saved = *reg;
    if (may_be_null)
        reg->type &= ~PTR_MAYBE_NULL;
    int err = check_helper_mem_access(env, int(regno), int(mem_size), BPF_READ, true, nullptr);
    if (!err)
        err = check_helper_mem_access(env, int(regno), int(mem_size), BPF_WRITE, true, nullptr);
    if (may_be_null)
        *reg = saved;
    return err;
}

// Decides which offset a pointer may carry into a call. Memory types pass, as their access checks
// take the offset into account; listed BTF pointers may have a fixed offset, which the struct
// comparison uses; the remaining types must point at the very start of their object.
int check_func_arg_reg_off(bpf_verifier_env* env, const bpf_reg_state* reg, int regno, u32 arg_type)
{
    u32 type = reg->type;
    if (arg_type_is_release(arg_type)) {
        // A dynptr on the stack is released through its slots, at whatever
        // offset the pointer reaches them.
        if (arg_type_is_dynptr(arg_type) && type == PTR_TO_STACK)
            return 0;
        // The call below would refuse a fixed offset too, but this message says why it matters.
        if (reg->off) {
            verbose(env, "R%d must have zero offset when passed to release func or trusted arg to kfunc\n", regno);
            return -EINVAL;
        }
        return __check_ptr_off_reg(env, reg, regno, false);
    }
    // The whole type is compared, flags included, so a flagged variant that is not listed falls
    // under the strict default.
    switch (type) {
    case SCALAR_VALUE:
    case PTR_TO_STACK:
    case PTR_TO_PACKET:
    case PTR_TO_PACKET_META:
    case PTR_TO_MAP_KEY:
    case PTR_TO_MAP_VALUE:
    case PTR_TO_MEM:
    case PTR_TO_MEM | MEM_RDONLY:
    case PTR_TO_MEM | MEM_RINGBUF:
    case PTR_TO_BUF:
    case PTR_TO_BUF | MEM_RDONLY:
        return 0;
    case PTR_TO_BTF_ID:
    case PTR_TO_BTF_ID | MEM_ALLOC:
    case PTR_TO_BTF_ID | PTR_TRUSTED:
    case PTR_TO_BTF_ID | MEM_RCU:
    case PTR_TO_BTF_ID | MEM_ALLOC | NON_OWN_REF:
    case PTR_TO_BTF_ID | MEM_ALLOC | NON_OWN_REF | MEM_RCU:
        return __check_ptr_off_reg(env, reg, regno, true);
    default:
        return __check_ptr_off_reg(env, reg, regno, false);
    }
}

// arg counts from 0 and the registers from R1, so arg 2 is R3. The result is 0 or a negative
// error; after an error meta may be partly filled in.
int check_func_arg(bpf_verifier_env* env, u32 arg, bpf_call_arg_meta* meta, const bpf_func_proto* fn, int insn_idx)
{
    u32 regno = BPF_REG_1 + arg;
    bpf_reg_state* regs = cur_regs(env);
    bpf_reg_state* reg = &regs[regno];
    u32 arg_type = fn->arg_type[arg];

    // Comes before the read check, since the register of an unused argument may be uninitialised.
    if (arg_type == ARG_DONTCARE)
        return 0;
    int err = __check_reg_arg(env, regs, regno, SRC_OP);
    if (err)
        return err;

    if (arg_type == ARG_ANYTHING) {
        if (is_pointer_value(env, reg)) {
            verbose(env, "R%d leaks addr into helper function\n", regno);
            return -EACCES;
        }
        return 0;
    }

    if (type_is_pkt_pointer(reg->type) && !may_access_direct_pkt_data(env, meta, BPF_READ)) {
        verbose(env, "helper access to the packet is not allowed\n");
        return -EACCES;
    }

    // Only the local arg_type is replaced, so the type check and the switch below see the resolved
    // kind while the prototype stays as it is.
    if (base_type(arg_type) == ARG_PTR_TO_MAP_VALUE) {
        err = resolve_map_arg_type(env, meta, &arg_type);
        if (err)
            return err;
    }

    // A null the argument allows skips the type and offset rules.
    if (!(register_is_null(reg) && type_may_be_null(arg_type))) {
        u32* arg_btf_id = nullptr;
        if (base_type(arg_type) == ARG_PTR_TO_BTF_ID || base_type(arg_type) == ARG_PTR_TO_SPIN_LOCK)
            arg_btf_id = fn->arg_btf_id[arg];
        err = check_reg_type(env, regno, arg_type, arg_btf_id, meta);
        if (err)
            return err;
        err = check_func_arg_reg_off(env, reg, int(regno), arg_type);
        if (err)
            return err;
    }

    // The object must carry a reference that the program acquired, or be a known null. The
    // register is only noted in meta here; the reference itself is not dropped in this function.
    if (arg_type_is_release(arg_type)) {
        if (arg_type_is_dynptr(arg_type)) {
            // The reference of a dynptr is recorded in its stack slot and not in the register, so
            // the slot has to be found first. A constant dynptr has no such slot and cannot be
            // released.
            bpf_func_state* state = func(env, reg);
            if (reg->type != PTR_TO_STACK) {
                verbose(env, "cannot release unowned const bpf_dynptr\n");
                return -EINVAL;
            }
            int spi = stack_slot_obj_get_spi(env, reg, "dynptr", 2);
            // A negative index means that no slot was found, so it must be tested before the stack
            // is indexed with it.
            if (spi < 0 || !state->stack[spi].spilled_ptr.ref_obj_id) {
                verbose(env, "arg %d is an unacquired reference\n", regno);
                return -EINVAL;
            }
        } else if (!reg->ref_obj_id && !register_is_null(reg)) {
            verbose(env, "R%d must be referenced when passed to release function\n", regno);
            return -EINVAL;
        }
        if (meta->release_regno) {
            verbose(env, "verifier internal error: more than one release argument\n");
            return -EFAULT;
        }
        meta->release_regno = u8(regno);
    }

    // meta has room for one reference id, so a second referenced argument in the same call is
    // reported as an internal error.
    if (reg->ref_obj_id) {
        if (meta->ref_obj_id) {
            verbose(env, "verifier internal error: more than one arg with ref_obj_id R%d %u %u\n", regno,
                    reg->ref_obj_id, u32(meta->ref_obj_id));
            return -EFAULT;
        }
        meta->ref_obj_id = int(reg->ref_obj_id);
    }

    switch (base_type(arg_type)) {
    case ARG_CONST_MAP_PTR:
        // map_uid is compared besides the pointer because two lookups in a map of maps can show
        // the same map_ptr and still yield different inner maps.
        if (meta->map_ptr) {
            // A timer argument came first: the map must be the timer's.
            if (meta->map_ptr != reg->map_ptr || u32(meta->map_uid) != reg->map_uid) {
                verbose(env, "timer pointer in R1 map_uid=%d doesn't match map pointer in R2 map_uid=%d\n",
                        meta->map_uid, reg->map_uid);
                return -EINVAL;
            }
        }
        // The key and value arguments that follow take their sizes from this map.
        meta->map_ptr = reg->map_ptr;
        meta->map_uid = int(reg->map_uid);
        break;
    case ARG_PTR_TO_MAP_KEY:
        if (!meta->map_ptr) {
            verbose(env, "invalid map_ptr to access map->key\n");
            return -EACCES;
        }
        // Passing no meta rules out raw mode, so a key on the stack must be fully initialised.
        return check_helper_mem_access(env, int(regno), int(meta->map_ptr->key_size), BPF_READ, false, nullptr);
    case ARG_PTR_TO_MAP_VALUE:
        // A permitted null skipped the type check above and has to leave here, as the memory check
        // would refuse it for a value that is not empty.
        if (type_may_be_null(arg_type) && register_is_null(reg))
            return 0;
        if (!meta->map_ptr) {
            verbose(env, "invalid map_ptr to access map->value\n");
            return -EACCES;
        }
        // MEM_UNINIT marks a buffer that the helper fills by itself, so its bytes on the stack
        // need not be initialised before the call.
        meta->raw_mode = arg_type & MEM_UNINIT;
        return check_helper_mem_access(env, int(regno), int(meta->map_ptr->value_size),
                                       (arg_type & MEM_WRITE) ? BPF_WRITE : BPF_READ, false, meta);
    case ARG_PTR_TO_PERCPU_BTF_ID:
        // The type recorded here describes what the helper returns, so a register without an id is
        // of no use.
        if (!reg->btf_id) {
            verbose(env, "Helper has invalid btf_id in R%d\n", regno);
            return -EACCES;
        }
        meta->ret_btf = reg->btf;
        meta->ret_btf_id = reg->btf_id;
        break;
    case ARG_PTR_TO_SPIN_LOCK:
        // A tree's comparison runs with the tree's lock already held.
        if (in_rbtree_lock_required_cb(env)) {
            verbose(env, "can't spin_{lock,unlock} in rbtree cb\n");
            return -EACCES;
        }
        if (meta->func_id == BPF_FUNC_spin_lock)
            return process_spin_lock(env, int(regno), true);
        if (meta->func_id == BPF_FUNC_spin_unlock)
            return process_spin_lock(env, int(regno), false);
        verbose(env, "verifier internal error\n");
        return -EFAULT;
    case ARG_PTR_TO_TIMER:
        return process_timer_func(env, int(regno), meta);
    case ARG_PTR_TO_FUNC:
        // Only the number of the callback is noted; its body is not checked here.
        meta->subprogno = reg->subprogno;
        break;
    case ARG_PTR_TO_MEM:
        // Without MEM_FIXED_SIZE the memory is not checked here: the size argument that follows
        // does it, using the raw_mode set on this line.
        meta->raw_mode = arg_type & MEM_UNINIT;
        if (arg_type & MEM_FIXED_SIZE) {
            err = check_helper_mem_access(env, int(regno), int(fn->arg_size[arg]),
                                          (arg_type & MEM_WRITE) ? BPF_WRITE : BPF_READ, false, meta);
            if (err)
                return err;
            if (arg_type & MEM_ALIGNED)
                return check_ptr_alignment(env, reg, 0, int(fn->arg_size[arg]), true);
        }
        break;
    case ARG_CONST_SIZE:
        // The direction comes from the argument before, which describes the memory. A size can
        // therefore not be the first argument of a prototype.
        return check_mem_size_reg(env, reg, regno, (fn->arg_type[arg - 1] & MEM_WRITE) ? BPF_WRITE : BPF_READ,
                                  false, meta);
    case ARG_CONST_SIZE_OR_ZERO:
        return check_mem_size_reg(env, reg, regno, (fn->arg_type[arg - 1] & MEM_WRITE) ? BPF_WRITE : BPF_READ,
                                  true, meta);
    case ARG_PTR_TO_DYNPTR:
        return process_dynptr_func(env, int(regno), insn_idx, arg_type, 0);
    case ARG_CONST_ALLOC_SIZE_OR_ZERO:
        // One exact value is needed because it becomes mem_size, the length of the memory that the
        // helper hands out. For the same reason the register is marked precise.
        if (!tnum_is_const(reg->var_off)) {
            verbose(env, "R%d is not a known constant'\n", regno);
            return -EACCES;
        }
        meta->mem_size = int(reg->var_off.value);
        return mark_chain_precision(env, int(regno));
    case ARG_PTR_TO_CONST_STR:
        return check_reg_const_str(env, reg, regno);
    case ARG_PTR_TO_KPTR:
        return process_kptr_func(env, int(regno), meta);
    default:
        break;
    }
    return 0;
}

}  // namespace orvek
