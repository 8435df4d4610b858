// Shared between the BTF loader, its kind operations and the queries: the
// load environment, the record accessors and the kind groups.
#pragma once

#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>

namespace orvek {

// Reads BTF type records, sorts them by kind and declares the state that a load carries. A record
// is a btf_type header with its kind-specific data directly behind it, so the accessors step one
// header past t and cast the result. The kind also selects a btf_kind_ops entry, whose callbacks
// share one btf_check_env with its resolve stack, phase and log. No accessor checks the kind:
// callers must test it first, or they read another kind's data under the wrong layout.
constexpr int MAX_RESOLVE_DEPTH = 32;
constexpr u32 BTF_MAX_SIZE = 16 * 1024 * 1024;
constexpr u32 BTF_MAX_NAME_LEN = 512;

// Accepts null and answers false for it. The other kind tests here read t straight away and need a
// real record.
inline bool is_struct_or_union(const btf_type* t)
{
    return t && (btf_kind(t) == BTF_KIND_STRUCT || btf_kind(t) == BTF_KIND_UNION);
}
// An INT record carries one extra word that packs encoding, bit offset and width. For example,
// 0x01000020 splits into encoding 1 (signed), offset 0 and 32 bits.
inline u32 btf_type_int(const btf_type* t) { return *reinterpret_cast<const u32*>(t + 1); }
inline u32 BTF_INT_ENCODING(u32 v) { return (v & 0x0f000000) >> 24; }
inline u32 BTF_INT_OFFSET(u32 v) { return (v & 0x00ff0000) >> 16; }
inline u32 BTF_INT_BITS(u32 v) { return v & 0x000000ff; }
inline const btf_array* btf_type_array(const btf_type* t) { return reinterpret_cast<const btf_array*>(t + 1); }
// Points at the first of btf_vlen(t) consecutive entries, so an index must stay below that count.
// The same holds for the enum, enum64, parameter and section accessors.
inline const btf_member* btf_type_member(const btf_type* t) { return reinterpret_cast<const btf_member*>(t + 1); }
inline const btf_enum* btf_type_enum(const btf_type* t) { return reinterpret_cast<const btf_enum*>(t + 1); }
inline const btf_enum64* btf_type_enum64(const btf_type* t) { return reinterpret_cast<const btf_enum64*>(t + 1); }
inline const btf_param* btf_type_params(const btf_type* t) { return reinterpret_cast<const btf_param*>(t + 1); }
inline const btf_var* btf_type_var(const btf_type* t) { return reinterpret_cast<const btf_var*>(t + 1); }
inline const btf_var_secinfo* btf_type_var_secinfo(const btf_type* t)
{
    return reinterpret_cast<const btf_var_secinfo*>(t + 1);
}
inline const btf_decl_tag* btf_type_decl_tag(const btf_type* t) { return reinterpret_cast<const btf_decl_tag*>(t + 1); }
// With the kind flag set on the struct, one word holds both the bit-field size and the offset.
// 0x03000021 means 3 bits at bit offset 33, while without the flag the whole word is the offset.
inline u32 btf_member_bit_offset(const btf_type* s, const btf_member* m)
{
    return btf_kind_flag(s) ? m->offset & 0xffffff : m->offset;
}
// Zero marks an ordinary member rather than an empty bit-field, and __btf_struct_show chooses its
// printing path by that.
inline u32 btf_member_bitfield_size(const btf_type* s, const btf_member* m)
{
    return btf_kind_flag(s) ? m->offset >> 24 : 0;
}

// These kinds only wrap the type named by t->type and add no storage of their own. PTR is left out
// because a pointer has its own size, whatever it points to.
inline bool btf_type_is_modifier(const btf_type* t)
{
    switch (btf_kind(t)) {
    case BTF_KIND_TYPEDEF:
    case BTF_KIND_VOLATILE:
    case BTF_KIND_CONST:
    case BTF_KIND_RESTRICT:
    case BTF_KIND_TYPE_TAG:
        return true;
    default:
        return false;
    }
}
// The void type, FWD, FUNC, FUNC_PROTO and DECL_TAG have no size.
inline bool btf_type_nosize(const btf_type* t)
{
    u32 k = btf_kind(t);
    return btf_type_is_void(t) || k == BTF_KIND_FWD || k == BTF_KIND_FUNC || k == BTF_KIND_FUNC_PROTO ||
           k == BTF_KIND_DECL_TAG;
}
// VAR, DATASEC and DECL_TAG may only be referenced from particular places.
inline bool btf_type_is_resolve_source_only(const btf_type* t)
{
    u32 k = btf_kind(t);
    return k == BTF_KIND_VAR || k == BTF_KIND_DATASEC || k == BTF_KIND_DECL_TAG;
}
// Covers the kinds that can refer to another type. INT, ENUM, ENUM64, FLOAT and FWD stand alone,
// and FUNC_PROTO answers false although it has parameters, with btf_func_proto_check declared
// apart for it.
inline bool btf_type_needs_resolve(const btf_type* t)
{
    u32 k = btf_kind(t);
    return btf_type_is_modifier(t) || k == BTF_KIND_PTR || k == BTF_KIND_ARRAY || k == BTF_KIND_STRUCT ||
           k == BTF_KIND_UNION || k == BTF_KIND_VAR || k == BTF_KIND_FUNC || k == BTF_KIND_DECL_TAG ||
           k == BTF_KIND_DATASEC;
}

const btf_type* btf_void_type();
void btf_free(struct btf* btf);
int btf_new_descriptor(struct btf* btf);
const btf_type* __btf_resolve_size(const struct btf* btf, const btf_type* type, u32* type_size,
                                   const btf_type** elem_type, u32* elem_id, u32* total_nelems, u32* type_id);

// ---- The load environment -----------------------------------------------------------------------

enum btf_resolve_mode : u8 {
    RESOLVE_TBD,
    RESOLVE_PTR,
    RESOLVE_STRUCT_OR_ARRAY,
};
enum verifier_phase : u8 {
    CHECK_META,
    CHECK_TYPE,
};
// The u8 base lets a state be stored in one byte of visit_states.
enum visit_state : u8 {
    NOT_VISITED,
    VISITED,
    RESOLVED,
};

struct btf_resolve_entry {
    const btf_type* t;
    u32 type_id;
    u16 next_member;
};

struct btf_check_env {
    struct btf* btf;
    u8* visit_states;
    // The stack is embedded with a fixed size, so top_stack may never pass MAX_RESOLVE_DEPTH and a
    // chain of types nested deeper cannot be held.
    btf_resolve_entry stack[MAX_RESOLVE_DEPTH];
    bpf_verifier_log log;
    u32 log_type_id;
    u32 top_stack;
    verifier_phase phase;
    btf_resolve_mode resolve_mode;
};

// Whether the load keeps a log.
inline bool log_on(const btf_check_env* env) { return env->log.level != 0; }

struct btf_kind_ops {
    s32 (*check_meta)(btf_check_env* env, const btf_type* t, u32 meta_left);
    int (*resolve)(btf_check_env* env, const btf_resolve_entry* v);
    int (*check_member)(btf_check_env* env, const btf_type* struct_type, const btf_member* member,
                        const btf_type* member_type);
    int (*check_kflag_member)(btf_check_env* env, const btf_type* struct_type, const btf_member* member,
                              const btf_type* member_type);
    void (*log_details)(btf_check_env* env, const btf_type* t);
};

extern const btf_kind_ops* const kind_ops[NR_BTF_KINDS];

// The table is indexed without a range check, so the kind must already be known to be below
// NR_BTF_KINDS.
inline const btf_kind_ops* btf_type_ops(const btf_type* t) { return kind_ops[btf_kind(t)]; }

bool btf_name_offset_valid(const struct btf* btf, u32 offset);
bool __btf_name_valid(const struct btf* btf, u32 offset);
bool btf_name_valid_section(const struct btf* btf, u32 offset);

void btf_verifier_log(btf_check_env* env, const char* fmt, ...) __printf(2, 3);
void __btf_verifier_log_type(btf_check_env* env, const btf_type* t, bool log_details, const char* fmt, ...)
    __printf(4, 5);
void btf_verifier_log_member(btf_check_env* env, const btf_type* struct_type, const btf_member* member,
                             const char* fmt, ...) __printf(4, 5);
void btf_verifier_log_vsi(btf_check_env* env, const btf_type* datasec_type, const btf_var_secinfo* vsi,
                          const char* fmt, ...) __printf(4, 5);
// The two wrappers differ only in the log_details argument: this one passes true,
// btf_verifier_log_basic passes false.
#define btf_verifier_log_type(env, t, ...) __btf_verifier_log_type((env), (t), true, __VA_ARGS__)
#define btf_verifier_log_basic(env, t, ...) __btf_verifier_log_type((env), (t), false, __VA_ARGS__)

int btf_resolve(btf_check_env* env, const btf_type* t, u32 type_id);
int btf_func_proto_check(btf_check_env* env, const btf_type* t);

// The value printer's bit-field rule: nr_bits bits starting bit_offset (0-7)
// bits into data, in the given byte order, as upper and lower 64 bits.
void btf_bitfield_value(const u8* data, u8 bit_offset, u8 nr_bits, bool big_endian, u64* upper, u64* lower);

// The name of a special field's kind, as access refusals print it.
inline const char* field_kind_name(u32 type)
{
    switch (type) {
    case BPF_SPIN_LOCK:
        return "bpf_spin_lock";
    case BPF_TIMER:
        return "bpf_timer";
    // Both kptr kinds share one name, so the text alone does not tell them apart.
    case BPF_KPTR_UNREF:
    case BPF_KPTR_REF:
        return "kptr";
    case BPF_LIST_HEAD:
        return "bpf_list_head";
    case BPF_LIST_NODE:
        return "bpf_list_node";
    case BPF_RB_ROOT:
        return "bpf_rb_root";
    case BPF_RB_NODE:
        return "bpf_rb_node";
    case BPF_REFCOUNT:
        return "bpf_refcount";
    default:
        return "unknown";
    }
}

// The size of a pointer on this machine, as BTF records it.
constexpr u32 BTF_PTR_SIZE = 4;

}  // namespace orvek
