// The kinds of BTF: the operations of each kind (record check,
// resolution, member checks, log details), the log lines of the checks,
// and the resolution of type ids to their final types and sizes.
#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/bug.h>
#include <orvek/ctype.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/string.h>

#include "btf_priv.h"

namespace orvek {

namespace {

// ---- Log lines ---------------------------------------------------------------------------------

const char* btf_int_encoding_str(u8 encoding)
{
    // The encoding is compared as one value, not as a set of flags, so two encodings set together
    // print as UNKN. btf_int_check_meta follows the same reading and accepts none or exactly one.
    switch (encoding) {
    case 0: return "(none)";
    case BTF_INT_SIGNED: return "SIGNED";
    case BTF_INT_CHAR: return "CHAR";
    case BTF_INT_BOOL: return "BOOL";
    default: return "UNKN";
    }
}

}  // namespace

// Callers may use this without a check of their own, since nothing is written while the log is
// off. The larger line writers below still test log_on themselves, to skip the name lookups and to
// avoid a half-built line.
void btf_verifier_log(btf_check_env* env, const char* fmt, ...)
{
    if (!log_on(env))
        return;
    va_list args;
    va_start(args, fmt);
    bpf_verifier_vlog(&env->log, fmt, args);
    va_end(args);
}

namespace {

// The end of a log line: " " and the message when there is one, then the
// line end.
void log_message_end(btf_check_env* env, const char* fmt, va_list args)
{
    // A null or empty message leaves only the line end, which is how the checks write the plain
    // line of an accepted record with nullptr. args is used up here, so the caller may do nothing
    // more with it than va_end.
    if (fmt && *fmt) {
        btf_verifier_log(env, " ");
        // The message goes straight to the va_list form, because a va_list cannot be passed on
        // through the variadic btf_verifier_log.
        bpf_verifier_vlog(&env->log, fmt, args);
    }
    btf_verifier_log(env, "\n");
}

}  // namespace

// Writes one record's line: id, kind, name, the kind's own details on request, then the message.
// log_details must stay false until the data behind the record is known to be present, since
// callbacks such as btf_int_log and btf_array_log read that data.
void __btf_verifier_log_type(btf_check_env* env, const btf_type* t, bool log_details, const char* fmt, ...)
{
    bpf_verifier_log* log = &env->log;
    if (!log_on(env))
        return;
    // At the kernel log level only lines with a message are written, so accepted records stay
    // silent there and refusals still show.
    if (log->level == BPF_LOG_KERNEL && !fmt)
        return;
    const btf* b = env->btf;
    // The id is taken from env->log_type_id and not worked out from t, so whoever moves on to
    // another type has to set it first. btf_resolve does this before each step of its walk;
    // otherwise the line would name the wrong type.
    btf_verifier_log(env, "[%u] %s %s%s", env->log_type_id, btf_type_str(t), __btf_name_by_offset(b, t->name_off),
                     log_details ? " " : "");
    if (log_details)
        btf_type_ops(t)->log_details(env, t);
    va_list args;
    va_start(args, fmt);
    log_message_end(env, fmt, args);
    va_end(args);
}

// Writes one member's line, indented under the line of its struct. The values are printed raw from
// the record, so this also works for a member that was just refused.
void btf_verifier_log_member(btf_check_env* env, const btf_type* struct_type, const btf_member* member,
                             const char* fmt, ...)
{
    bpf_verifier_log* log = &env->log;
    if (!log_on(env))
        return;
    if (log->level == BPF_LOG_KERNEL && !fmt)
        return;
    // In the resolution phase the struct's line has not been written yet.
    if (env->phase != CHECK_META)
        btf_verifier_log_type(env, struct_type, nullptr);
    const btf* b = env->btf;
    // With the kind flag the offset word holds two values: the bit-field size in the top 8 bits
    // and the bit offset in the low 24. An offset of 0x03000021 prints as bitfield_size=3
    // bits_offset=33. Without the flag all 32 bits are the offset.
    if (btf_kind_flag(struct_type))
        btf_verifier_log(env, "\t%s type_id=%u bitfield_size=%u bits_offset=%u",
                         __btf_name_by_offset(b, member->name_off), member->type, member->offset >> 24,
                         member->offset & 0xffffff);
    else
        btf_verifier_log(env, "\t%s type_id=%u bits_offset=%u", __btf_name_by_offset(b, member->name_off),
                         member->type, member->offset);
    va_list args;
    va_start(args, fmt);
    log_message_end(env, fmt, args);
    va_end(args);
}

void btf_verifier_log_vsi(btf_check_env* env, const btf_type* datasec_type, const btf_var_secinfo* vsi,
                          const char* fmt, ...)
{
    bpf_verifier_log* log = &env->log;
    if (!log_on(env))
        return;
    if (log->level == BPF_LOG_KERNEL && !fmt)
        return;
    // During CHECK_META the section's own line already stands above, as btf_datasec_check_meta
    // writes it before it walks the entries. In the later phase it has to be written here, or the
    // entry would have no context.
    if (env->phase != CHECK_META)
        btf_verifier_log_type(env, datasec_type, nullptr);
    btf_verifier_log(env, "\t type_id=%u offset=%u size=%u", vsi->type, vsi->offset, vsi->size);
    va_list args;
    va_start(args, fmt);
    log_message_end(env, fmt, args);
    va_end(args);
}

// ---- Names -------------------------------------------------------------------------------------

bool btf_name_offset_valid(const btf* b, u32 offset)
{
    // With a base, string offsets run on from the base's strings, so the limit is the sum of both.
    // If start_str_off is 1000 and the own section has 200 bytes, offsets 0 to 1199 pass. Names
    // must pass this test before their characters are checked.
    if (!b->base_btf)
        return offset < b->hdr.str_len && offset <= BTF_MAX_NAME_OFFSET;
    return offset < b->start_str_off + b->hdr.str_len && offset <= BTF_MAX_NAME_OFFSET;
}

namespace {

bool btf_name_char_ok(char c, bool first)
{
    // Dots are accepted at every position, also the first, so section names such as .data and .bss
    // pass. Digits are accepted from the second character on.
    if (c == '_' || c == '.')
        return true;
    return first ? isalpha(c) : isalnum(c);
}

bool __btf_name_valid_chars(const btf* b, u32 offset)
{
    const char* src = btf_name_by_offset(b, offset);
    // An empty name fails here as well, since its terminator is not an allowed first character.
    // Callers for which a name is optional therefore test name_off for zero before they ask.
    if (!src || !btf_name_char_ok(*src, true))
        return false;
    const char* src_limit = src + BTF_MAX_NAME_LEN;
    src++;
    // The loop ends at the terminator, at a bad character or at the length limit. The final test
    // tells the first case from the last: a name that still goes on at the limit is refused.
    while (*src && src < src_limit) {
        if (!btf_name_char_ok(*src, false))
            return false;
        src++;
    }
    return !*src;
}

bool btf_name_nonempty(const btf* b, u32 offset)
{
    // The weaker rule for the text of type tags and declaration tags: it must exist and not be
    // empty, but may hold characters that no identifier could.
    const char* name = btf_name_by_offset(b, offset);
    return name && *name;
}

}  // namespace

bool __btf_name_valid(const btf* b, u32 offset) { return __btf_name_valid_chars(b, offset); }

// Section names and all other names go through one character rule, so a change to
// __btf_name_valid_chars made for sections also changes what types, members and functions may be
// called.
bool btf_name_valid_section(const btf* b, u32 offset) { return __btf_name_valid_chars(b, offset); }

// ---- Resolution state --------------------------------------------------------------------------

namespace {

bool env_type_is_resolved(const btf_check_env* env, u32 type_id)
{
    return env->visit_states[type_id] == RESOLVED;
}

// Resolution does not descend into a sink; which kinds are sinks depends
// on the mode the walk was started in.
bool env_type_is_resolve_sink(const btf_check_env* env, const btf_type* next_type)
{
    switch (env->resolve_mode) {
    case RESOLVE_TBD:
        // No pointer, array or struct has been met yet, so every kind that has something to
        // resolve is followed.
        return !btf_type_needs_resolve(next_type);
    case RESOLVE_PTR:
        // A pointer does not need the layout of what it points to, so only modifiers and further
        // pointers are followed. This is what lets a struct hold a pointer to its own type without
        // being taken for a loop.
        return !btf_type_is_modifier(next_type) && btf_kind(next_type) != BTF_KIND_PTR;
    case RESOLVE_STRUCT_OR_ARRAY: {
        u32 k = btf_kind(next_type);
        // A container needs the sizes of its parts, so nested structs, unions and arrays are
        // followed. Pointers are not: their size is fixed, and following them would turn an
        // ordinary linked list node into a loop.
        return !btf_type_is_modifier(next_type) && k != BTF_KIND_ARRAY && k != BTF_KIND_STRUCT &&
               k != BTF_KIND_UNION;
    }
    }
    return false;
}

bool needs_descent(const btf_check_env* env, const btf_type* t, u32 id)
{
    // When this is true, the resolve callback pushes the type and returns. It is called again for
    // its own entry once the pushed type is resolved, and then finds this false.
    return !env_type_is_resolve_sink(env, t) && !env_type_is_resolved(env, id);
}

int env_stack_push(btf_check_env* env, const btf_type* t, u32 type_id)
{
    // The stack is an array of MAX_RESOLVE_DEPTH entries, so this test must come before the write
    // below. btf_resolve turns the code into the message about the depth.
    if (env->top_stack == MAX_RESOLVE_DEPTH)
        return -E2BIG;
    // A type that is VISITED but not yet RESOLVED is still on the stack, so meeting it again means
    // that it contains itself. Typedef A to typedef B to typedef A pushes A, then B, and fails
    // here on the second A; btf_resolve reports this as a loop.
    if (env->visit_states[type_id] != NOT_VISITED)
        return -EEXIST;
    env->visit_states[type_id] = VISITED;
    btf_resolve_entry* v = &env->stack[env->top_stack++];
    v->t = t;
    v->type_id = type_id;
    // Stack slots are reused, so the member position left by an earlier type has to be cleared, or
    // a struct would begin in the middle of its members.
    v->next_member = 0;
    // The first pointer, array, struct or union of a walk fixes the mode for everything pushed
    // after it. Modifiers, variables and tags leave it open, so a const in front of a struct still
    // ends up in the struct mode.
    if (env->resolve_mode == RESOLVE_TBD) {
        u32 k = btf_kind(t);
        if (k == BTF_KIND_PTR)
            env->resolve_mode = RESOLVE_PTR;
        else if (k == BTF_KIND_ARRAY || k == BTF_KIND_STRUCT || k == BTF_KIND_UNION)
            env->resolve_mode = RESOLVE_STRUCT_OR_ARRAY;
    }
    return 0;
}

void env_stack_set_next_member(btf_check_env* env, u16 next_member)
{
    // This writes to the top entry, so it must run before the member's type is pushed; afterwards
    // the top is the member and not the struct.
    env->stack[env->top_stack - 1].next_member = next_member;
}

// Ends the work on the top type: records its result and marks it RESOLVED, so later walks do not
// enter it again. The entry that the callback was given lies in the freed slot, which the next
// push overwrites.
void env_stack_pop_resolved(btf_check_env* env, u32 resolved_type_id, u32 resolved_size)
{
    u32 type_id = env->stack[--env->top_stack].type_id;
    btf* b = env->btf;
    b->resolved_sizes[type_id] = resolved_size;
    b->resolved_ids[type_id] = resolved_type_id;
    env->visit_states[type_id] = RESOLVED;
}

const btf_resolve_entry* env_stack_peak(btf_check_env* env)
{
    // Null stands for an empty stack, which btf_resolve takes as the end of a walk without errors.
    return env->top_stack ? &env->stack[env->top_stack - 1] : nullptr;
}

// ---- Default refusals --------------------------------------------------------------------------

int btf_df_check_member(btf_check_env* env, const btf_type* struct_type, const btf_member*, const btf_type*)
{
    // The refusals fill the slots of operations that a kind does not have. With them no slot in
    // the tables below is null, so callers may dispatch through btf_type_ops without testing the
    // function pointer.
    btf_verifier_log_basic(env, struct_type, "Unsupported check_member");
    return -EINVAL;
}

int btf_df_check_kflag_member(btf_check_env* env, const btf_type* struct_type, const btf_member*, const btf_type*)
{
    btf_verifier_log_basic(env, struct_type, "Unsupported check_kflag_member");
    return -EINVAL;
}

int btf_df_resolve(btf_check_env* env, const btf_resolve_entry* v)
{
    // Used by kinds whose record leaves nothing for the walk to follow. It matters because
    // btf_resolve pushes its start type without asking whether it is a sink; such a type then ends
    // in an error and not in a walk that never empties the stack.
    btf_verifier_log_basic(env, v->t, "Unsupported resolve");
    return -EINVAL;
}

// The plain member check of a bit-field struct's member that may not be a
// bit-field.
int btf_generic_check_kflag_member(btf_check_env* env, const btf_type* struct_type, const btf_member* member,
                                   const btf_type* member_type)
{
    // Pointers, arrays, structs and floats occupy whole bytes, so a bit-field size on such a
    // member is refused.
    if (btf_member_bitfield_size(struct_type, member)) {
        btf_verifier_log_member(env, struct_type, member, "Invalid member bitfield_size");
        return -EINVAL;
    }
    // The plain checks read member->offset as a bit offset and nothing else. They get a copy with
    // just that value, and the record itself stays as it was loaded.
    btf_member plain = *member;
    plain.offset = btf_member_bit_offset(struct_type, member);
    return btf_type_ops(member_type)->check_member(env, struct_type, &plain, member_type);
}

// Kinds without a count and without a flag: the record line says which is
// set.
bool btf_no_vlen_no_kflag(btf_check_env* env, const btf_type* t)
{
    if (btf_vlen(t)) {
        btf_verifier_log_type(env, t, "vlen != 0");
        return false;
    }
    if (btf_kind_flag(t)) {
        btf_verifier_log_type(env, t, "Invalid btf_info kind_flag");
        return false;
    }
    return true;
}

// A byte-aligned member of size bytes must lie inside its struct.
int btf_sized_check_member(btf_check_env* env, const btf_type* struct_type, const btf_member* member, u32 size)
{
    u32 struct_bits_off = member->offset;
    // The later division by 8 would drop the odd bits, so they are refused first: bit offset 12
    // would otherwise be treated as byte 1.
    if (struct_bits_off % 8) {
        btf_verifier_log_member(env, struct_type, member, "Member is not byte aligned");
        return -EINVAL;
    }
    u32 struct_size = struct_type->size;
    u32 bytes_offset = struct_bits_off / 8;
    // The start is tested before the subtraction, which is unsigned and would wrap to a huge
    // remainder for a start beyond the end. A member of size 0 may sit exactly at the end: in a
    // 16-byte struct, byte offset 16 leaves 0 bytes, which is enough for an empty trailing array.
    if (bytes_offset > struct_size || struct_size - bytes_offset < size) {
        btf_verifier_log_member(env, struct_type, member, "Member exceeds struct_size");
        return -EINVAL;
    }
    return 0;
}

// ---- INT ---------------------------------------------------------------------------------------

int btf_int_check_member(btf_check_env* env, const btf_type* struct_type, const btf_member* member,
                         const btf_type* member_type)
{
    u32 int_data = btf_type_int(member_type);
    u32 struct_bits_off = member->offset;
    u32 struct_size = struct_type->size;
    // An int can carry a bit offset of its own, which is added to the member's. The sum is tested
    // by subtraction first, since a wrapped sum would look like a small, valid offset.
    if (U32_MAX - struct_bits_off < BTF_INT_OFFSET(int_data)) {
        btf_verifier_log_member(env, struct_type, member, "bits_offset exceeds U32_MAX");
        return -EINVAL;
    }
    struct_bits_off += BTF_INT_OFFSET(int_data);
    u32 bytes_offset = struct_bits_off / 8;
    // The bits are counted from the start of the byte that holds the first one, because reading
    // the value has to cover the leading bits too. A 32-bit int at bit 36 starts in byte 4 with 4
    // leading bits, so it needs 36 bits, that is 5 bytes, from byte 4 on.
    u32 nr_copy_bits = BTF_INT_BITS(int_data) + struct_bits_off % 8;
    if (nr_copy_bits > 128) {
        btf_verifier_log_member(env, struct_type, member, "nr_copy_bits exceeds 128");
        return -EINVAL;
    }
    // The width is rounded up to bytes: the last, partly used byte also has to lie inside the
    // struct. The start is tested first so that the subtraction cannot wrap.
    if (bytes_offset > struct_size || struct_size - bytes_offset < DIV_ROUND_UP(nr_copy_bits, 8)) {
        btf_verifier_log_member(env, struct_type, member, "Member exceeds struct_size");
        return -EINVAL;
    }
    return 0;
}

int btf_int_check_kflag_member(btf_check_env* env, const btf_type* struct_type, const btf_member* member,
                               const btf_type* member_type)
{
    u32 int_data = btf_type_int(member_type);
    u32 struct_size = struct_type->size;
    // In a struct with the kind flag the member itself gives position and width. The int behind it
    // must therefore be a regular one, or two sources would describe the same bits.
    if (!btf_type_int_is_regular(member_type)) {
        btf_verifier_log_member(env, struct_type, member, "Invalid member base type");
        return -EINVAL;
    }
    u32 nr_bits = btf_member_bitfield_size(struct_type, member);
    u32 struct_bits_off = btf_member_bit_offset(struct_type, member);
    u32 bytes_offset = struct_bits_off / 8;
    u32 bits8_offset = struct_bits_off % 8;
    if (!nr_bits) {
        // A bit-field size of 0 means an ordinary member: it must start on a byte and takes the
        // full width of its int. Only a real bit-field may start inside a byte, and it may not be
        // wider than its int.
        if (bits8_offset) {
            btf_verifier_log_member(env, struct_type, member, "Invalid member offset");
            return -EINVAL;
        }
        nr_bits = BTF_INT_BITS(int_data);
    } else if (nr_bits > BTF_INT_BITS(int_data)) {
        btf_verifier_log_member(env, struct_type, member, "Invalid member bitfield_size");
        return -EINVAL;
    }
    // A 3-bit field at bit 13 starts in byte 1 with 5 leading bits, so 8 bits are covered and one
    // byte is enough. At bit 14 it would be 9 bits and two bytes.
    u32 nr_copy_bits = nr_bits + bits8_offset;
    if (nr_copy_bits > 128) {
        btf_verifier_log_member(env, struct_type, member, "nr_copy_bits exceeds 128");
        return -EINVAL;
    }
    if (bytes_offset > struct_size || struct_size - bytes_offset < DIV_ROUND_UP(nr_copy_bits, 8)) {
        btf_verifier_log_member(env, struct_type, member, "Member exceeds struct_size");
        return -EINVAL;
    }
    return 0;
}

s32 btf_int_check_meta(btf_check_env* env, const btf_type* t, u32 meta_left)
{
    // The word that describes the int follows the record, so its presence is tested before
    // anything reads it; the refusal here uses the basic log form. As with the other record
    // checks, the result is the number of bytes used after the record, or a negative error.
    u32 meta_needed = sizeof(u32);
    if (meta_left < meta_needed) {
        btf_verifier_log_basic(env, t, "meta_left:%u meta_needed:%u", meta_left, meta_needed);
        return -EINVAL;
    }
    if (!btf_no_vlen_no_kflag(env, t))
        return -EINVAL;
    // Bits 28-31 are reserved; bits 8-15 carry nothing and are not looked at.
    u32 int_data = btf_type_int(t);
    if (int_data & ~0x0fffffffu) {
        btf_verifier_log_basic(env, t, "Invalid int_data:%x", int_data);
        return -EINVAL;
    }
    // The offset counts towards the width, since the value has to fit in the type's bytes at its
    // place. 32 bits at offset 4 make 36 bits, which round up to 5 bytes and are refused for a
    // size of 4.
    u32 nr_bits = BTF_INT_BITS(int_data) + BTF_INT_OFFSET(int_data);
    if (nr_bits > 128) {
        btf_verifier_log_type(env, t, "nr_bits exceeds %zu", size_t(128));
        return -EINVAL;
    }
    if (DIV_ROUND_UP(nr_bits, 8) > t->size) {
        btf_verifier_log_type(env, t, "nr_bits exceeds type_size");
        return -EINVAL;
    }
    u32 encoding = BTF_INT_ENCODING(int_data);
    // Exactly one encoding or none is accepted. This refusal returns -ENOTSUPP where the others
    // return -EINVAL, so callers can tell an unsupported encoding from a malformed record.
    if (encoding && encoding != BTF_INT_SIGNED && encoding != BTF_INT_CHAR && encoding != BTF_INT_BOOL) {
        btf_verifier_log_type(env, t, "Unsupported encoding");
        return -ENOTSUPP;
    }
    btf_verifier_log_type(env, t, nullptr);
    return s32(meta_needed);
}

void btf_int_log(btf_check_env* env, const btf_type* t)
{
    u32 int_data = btf_type_int(t);
    btf_verifier_log(env, "size=%u bits_offset=%u nr_bits=%u encoding=%s", t->size, BTF_INT_OFFSET(int_data),
                     BTF_INT_BITS(int_data), btf_int_encoding_str(u8(BTF_INT_ENCODING(int_data))));
}

// ---- Modifiers and PTR -------------------------------------------------------------------------

// A member whose type is a modifier is checked as the sized type behind it.
int btf_modifier_check_any_member(btf_check_env* env, const btf_type* struct_type, const btf_member* member,
                                  bool kflag)
{
    // id is passed by address and comes back as the id of the type behind the modifiers. That type
    // has to be resolved by then, which btf_struct_resolve sees to before it calls a member check.
    u32 id = member->type;
    const btf_type* resolved = btf_type_id_size(env->btf, &id, nullptr);
    if (!resolved) {
        btf_verifier_log_member(env, struct_type, member, "Invalid member");
        return -EINVAL;
    }
    // The copy names the type behind the modifier, because btf_array_check_member looks up the
    // size through member->type. The offset word is kept whole, so a bit-field size survives for
    // the kflag check.
    btf_member resolved_member = *member;
    resolved_member.type = id;
    const btf_kind_ops* ops = btf_type_ops(resolved);
    return kflag ? ops->check_kflag_member(env, struct_type, &resolved_member, resolved)
                 : ops->check_member(env, struct_type, &resolved_member, resolved);
}

int btf_modifier_check_member(btf_check_env* env, const btf_type* struct_type, const btf_member* member,
                              const btf_type*)
{
    return btf_modifier_check_any_member(env, struct_type, member, false);
}

int btf_modifier_check_kflag_member(btf_check_env* env, const btf_type* struct_type, const btf_member* member,
                                    const btf_type*)
{
    return btf_modifier_check_any_member(env, struct_type, member, true);
}

int btf_ptr_check_member(btf_check_env* env, const btf_type* struct_type, const btf_member* member,
                         const btf_type*)
{
    // The pointed-to type plays no part here; a pointer member is always BTF_PTR_SIZE bytes.
    return btf_sized_check_member(env, struct_type, member, BTF_PTR_SIZE);
}

s32 btf_ref_type_check_meta(btf_check_env* env, const btf_type* t, u32)
{
    if (!btf_no_vlen_no_kflag(env, t))
        return -EINVAL;
    // Only the range is tested here, because the target may be a record further on that has not
    // been read yet; whether it exists is settled in btf_ref_resolve. Id 0 passes, as const void
    // and void pointers need it.
    if (t->type > BTF_MAX_TYPE) {
        btf_verifier_log_type(env, t, "Invalid type_id");
        return -EINVAL;
    }
    bool ok;
    // A typedef must have a valid identifier and a type tag any non-empty text. The other kinds
    // sharing this check, pointers and the const, volatile and restrict modifiers, must have no
    // name.
    switch (btf_kind(t)) {
    case BTF_KIND_TYPEDEF:
        ok = t->name_off && __btf_name_valid(env->btf, t->name_off);
        break;
    case BTF_KIND_TYPE_TAG:
        ok = t->name_off && btf_name_nonempty(env->btf, t->name_off);
        break;
    default:
        ok = !t->name_off;
        break;
    }
    if (!ok) {
        btf_verifier_log_type(env, t, "Invalid name");
        return -EINVAL;
    }
    btf_verifier_log_type(env, t, nullptr);
    // These records have no data behind them, so nothing beyond the record itself is used.
    return 0;
}

// The modifier and pointer resolution: the target must exist and not be a
// source-only kind; the resolved id is the sized type behind it, or the
// void, FWD or FUNC_PROTO type the chain ends at.
int btf_ref_resolve(btf_check_env* env, const btf_resolve_entry* v, bool is_ptr, bool need_size)
{
    // Each call either pushes one type and returns, or pops this entry with its result. Nothing is
    // kept between calls: after a push the whole function runs again from the top and gets past
    // the point where it stopped.
    const btf_type* t = v->t;
    u32 next_type_id = t->type;
    btf* b = env->btf;
    const btf_type* next_type = btf_type_by_id(b, next_type_id);
    if (!next_type || btf_type_is_resolve_source_only(next_type)) {
        btf_verifier_log_type(env, t, "Invalid type_id");
        return -EINVAL;
    }
    if (needs_descent(env, next_type, next_type_id))
        return env_stack_push(env, next_type, next_type_id);

    // A pointer looks through a modifier to the type it resolved to, which
    // is then the reference (a PTR there may still need resolving).
    if (is_ptr && btf_type_is_modifier(next_type)) {
        const btf_type* resolved_type = btf_type_id_resolve(b, &next_type_id);
        if (!resolved_type) {
            btf_verifier_log_type(env, t, "Invalid type_id");
            return -EINVAL;
        }
        // The modifier may have been resolved in an earlier struct or array walk, where pointers
        // are sinks. It then counts as resolved although the pointer behind it does not, so that
        // pointer is pushed here.
        if (btf_kind(resolved_type) == BTF_KIND_PTR && needs_descent(env, resolved_type, next_type_id))
            return env_stack_push(env, resolved_type, next_type_id);
        next_type = resolved_type;
    }

    // The lookup writes through its argument, so it works on a copy. The failure branch below
    // starts again from next_type_id.
    u32 resolved_id = next_type_id;
    if (!btf_type_id_size(b, &resolved_id, nullptr)) {
        // A variable needs storage and so a type with a size; void, a forward declaration or a
        // function prototype ends here for it. Pointers and modifiers may go on, as in a pointer
        // to void or to a struct that is only declared.
        if (need_size) {
            btf_verifier_log_type(env, t, "Invalid type_id");
            return -EINVAL;
        }
        resolved_id = next_type_id;
        // An unresolved target has no recorded result to follow, so next_type is then judged as it
        // stands. That is the usual case for void, FWD and FUNC_PROTO themselves, which are sinks
        // and never get pushed from here.
        if (env_type_is_resolved(env, next_type_id))
            next_type = btf_type_id_resolve(b, &resolved_id);
        if (!next_type || (!btf_type_is_void(next_type) && btf_kind(next_type) != BTF_KIND_FWD &&
                           btf_kind(next_type) != BTF_KIND_FUNC_PROTO)) {
            btf_verifier_log_type(env, t, "Invalid type_id");
            return -EINVAL;
        }
    }
    // The size is left at 0 for these kinds; it is found through the recorded id.
    env_stack_pop_resolved(env, resolved_id, 0);
    return 0;
}

// Three callbacks share one body. Pointers and variables look through a resolved modifier to a
// pointer that still needs work, and only variables insist on a type with a size.
int btf_modifier_resolve(btf_check_env* env, const btf_resolve_entry* v) { return btf_ref_resolve(env, v, false, false); }
int btf_ptr_resolve(btf_check_env* env, const btf_resolve_entry* v) { return btf_ref_resolve(env, v, true, false); }
int btf_var_resolve(btf_check_env* env, const btf_resolve_entry* v) { return btf_ref_resolve(env, v, true, true); }

void btf_ref_type_log(btf_check_env* env, const btf_type* t) { btf_verifier_log(env, "type_id=%u", t->type); }

// ---- FWD ---------------------------------------------------------------------------------------

s32 btf_fwd_check_meta(btf_check_env* env, const btf_type* t, u32)
{
    // The kind flag is not refused here, unlike for most kinds without members: it says whether
    // the declaration is of a union or of a struct, as the log line shows.
    if (btf_vlen(t)) {
        btf_verifier_log_type(env, t, "vlen != 0");
        return -EINVAL;
    }
    if (t->type) {
        btf_verifier_log_type(env, t, "type != 0");
        return -EINVAL;
    }
    // A forward declaration has nothing but its name, so the name is required.
    if (!t->name_off || !__btf_name_valid(env->btf, t->name_off)) {
        btf_verifier_log_type(env, t, "Invalid name");
        return -EINVAL;
    }
    btf_verifier_log_type(env, t, nullptr);
    return 0;
}

void btf_fwd_type_log(btf_check_env* env, const btf_type* t)
{
    btf_verifier_log(env, "%s", btf_kind_flag(t) ? "union" : "struct");
}

// ---- ARRAY -------------------------------------------------------------------------------------

int btf_array_check_member(btf_check_env* env, const btf_type* struct_type, const btf_member* member,
                           const btf_type*)
{
    // An array record holds no size (btf_array_check_meta demands 0 there), so the total is looked
    // up by id. It exists only after btf_array_resolve has stored it, so the array must be
    // resolved before it is checked as a member.
    u32 array_type_id = member->type;
    u32 array_size = 0;
    btf_type_id_size(env->btf, &array_type_id, &array_size);
    return btf_sized_check_member(env, struct_type, member, array_size);
}

s32 btf_array_check_meta(btf_check_env* env, const btf_type* t, u32 meta_left)
{
    u32 meta_needed = sizeof(btf_array);
    if (meta_left < meta_needed) {
        btf_verifier_log_basic(env, t, "meta_left:%u meta_needed:%u", meta_left, meta_needed);
        return -EINVAL;
    }
    if (t->name_off) {
        btf_verifier_log_type(env, t, "Invalid name");
        return -EINVAL;
    }
    if (!btf_no_vlen_no_kflag(env, t))
        return -EINVAL;
    if (t->size) {
        btf_verifier_log_type(env, t, "size != 0");
        return -EINVAL;
    }
    const btf_array* array = btf_type_array(t);
    // Both ids must be non-zero, so void is refused as element and as index. The element count is
    // not judged here, because whether it is too large depends on the element size, which is known
    // only after resolution.
    if (!array->type || array->type > BTF_MAX_TYPE) {
        btf_verifier_log_type(env, t, "Invalid elem");
        return -EINVAL;
    }
    if (!array->index_type || array->index_type > BTF_MAX_TYPE) {
        btf_verifier_log_type(env, t, "Invalid index");
        return -EINVAL;
    }
    btf_verifier_log_type(env, t, nullptr);
    return s32(meta_needed);
}

int btf_array_resolve(btf_check_env* env, const btf_resolve_entry* v)
{
    const btf_array* array = btf_type_array(v->t);
    btf* b = env->btf;

    // The index type is settled before the element type. After either push the function starts
    // over, and the checks already passed simply pass again, so no position has to be kept in the
    // entry.
    u32 index_type_id = array->index_type;
    const btf_type* index_type = btf_type_by_id(b, index_type_id);
    if (!index_type || btf_type_nosize(index_type) || btf_type_is_resolve_source_only(index_type)) {
        btf_verifier_log_type(env, v->t, "Invalid index");
        return -EINVAL;
    }
    if (needs_descent(env, index_type, index_type_id))
        return env_stack_push(env, index_type, index_type_id);
    index_type = btf_type_id_size(b, &index_type_id, nullptr);
    // The lookup has replaced the index type by the one behind any modifiers, so a typedef of an
    // int is fine. An enum or an int with an odd width or offset is not.
    if (!index_type || btf_kind(index_type) != BTF_KIND_INT || !btf_type_int_is_regular(index_type)) {
        btf_verifier_log_type(env, v->t, "Invalid index");
        return -EINVAL;
    }

    u32 elem_type_id = array->type;
    const btf_type* elem_type = btf_type_by_id(b, elem_type_id);
    if (!elem_type || btf_type_nosize(elem_type) || btf_type_is_resolve_source_only(elem_type)) {
        btf_verifier_log_type(env, v->t, "Invalid elem");
        return -EINVAL;
    }
    // The element is pushed only now, because the walk can hold one open request per entry: the
    // callback must return straight after a push.
    if (needs_descent(env, elem_type, elem_type_id))
        return env_stack_push(env, elem_type, elem_type_id);
    u32 elem_size = 0;
    elem_type = btf_type_id_size(b, &elem_type_id, &elem_size);
    if (!elem_type) {
        btf_verifier_log_type(env, v->t, "Invalid elem");
        return -EINVAL;
    }
    // Elements follow each other at whole-byte steps, so an int with an odd width or its own bit
    // offset cannot be an element.
    if (btf_kind(elem_type) == BTF_KIND_INT && !btf_type_int_is_regular(elem_type)) {
        btf_verifier_log_type(env, v->t, "Invalid array of int");
        return -EINVAL;
    }
    // The test divides because the product itself could wrap. With 65536 elements of 65536 bytes
    // the quotient is 65535, so the size 65536 is refused; the 32-bit product would have been 0.
    // An empty array is let through before the division, which would otherwise divide by zero.
    if (array->nelems && elem_size > U32_MAX / array->nelems) {
        btf_verifier_log_type(env, v->t, "Array size overflows U32_MAX");
        return -EINVAL;
    }
    // elem_type_id was moved past the modifiers by the lookup, and btf_resolve_valid relies on
    // that. The stored size is that of the whole array, not of one element.
    env_stack_pop_resolved(env, elem_type_id, elem_size * array->nelems);
    return 0;
}

void btf_array_log(btf_check_env* env, const btf_type* t)
{
    const btf_array* array = btf_type_array(t);
    btf_verifier_log(env, "type_id=%u index_type_id=%u nr_elems=%u", array->type, array->index_type, array->nelems);
}

// ---- STRUCT and UNION --------------------------------------------------------------------------

int btf_struct_check_member(btf_check_env* env, const btf_type* struct_type, const btf_member* member,
                            const btf_type* member_type)
{
    // The size is read from the record itself, which is why the enum tables can use the same
    // function.
    return btf_sized_check_member(env, struct_type, member, member_type->size);
}

s32 btf_struct_check_meta(btf_check_env* env, const btf_type* t, u32 meta_left)
{
    bool is_union = btf_kind(t) == BTF_KIND_UNION;
    btf* b = env->btf;
    u32 struct_size = t->size;
    u32 meta_needed = btf_vlen(t) * u32(sizeof(btf_member));
    if (meta_left < meta_needed) {
        btf_verifier_log_basic(env, t, "meta_left:%u meta_needed:%u", meta_left, meta_needed);
        return -EINVAL;
    }
    if (t->name_off && !__btf_name_valid(b, t->name_off)) {
        btf_verifier_log_type(env, t, "Invalid name");
        return -EINVAL;
    }
    // The struct's line is written before its members are looked at, so the member lines, also
    // those of refusals, follow it in the log.
    btf_verifier_log_type(env, t, nullptr);

    u32 last_offset = 0;
    const btf_member* member = btf_type_member(t);
    for (u16 i = 0; i < btf_vlen(t); i++, member++) {
        // The offset must be in range before the name behind it is read; the character check below
        // depends on this order.
        if (!btf_name_offset_valid(b, member->name_off)) {
            btf_verifier_log_member(env, t, member, "Invalid member name_offset:%u", member->name_off);
            return -EINVAL;
        }
        if (member->name_off && !__btf_name_valid(b, member->name_off)) {
            btf_verifier_log_member(env, t, member, "Invalid name");
            return -EINVAL;
        }
        if (!member->type || member->type > BTF_MAX_TYPE) {
            btf_verifier_log_member(env, t, member, "Invalid type_id");
            return -EINVAL;
        }
        u32 offset = btf_member_bit_offset(t, member);
        // All members of a union start at bit 0, so any other offset is refused.
        if (is_union && offset) {
            btf_verifier_log_member(env, t, member, "Invalid member bits_offset");
            return -EINVAL;
        }
        // Offsets may repeat but not go back. Equal ones are normal in a union and for empty
        // members.
        if (last_offset > offset) {
            btf_verifier_log_member(env, t, member, "Invalid member bits_offset");
            return -EINVAL;
        }
        // Only the start can be judged here, since the member's type may not have been read yet;
        // the end is tested by the kind's member check during resolution. In a 16-byte struct a
        // start at bit 128 passes, as 16 does not exceed 16, while bit 129 rounds up to 17 and
        // fails.
        if (DIV_ROUND_UP(offset, 8) > struct_size) {
            btf_verifier_log_member(env, t, member, "Member bits_offset exceeds its struct size");
            return -EINVAL;
        }
        btf_verifier_log_member(env, t, member, nullptr);
        last_offset = offset;
    }
    return s32(meta_needed);
}

int btf_struct_resolve(btf_check_env* env, const btf_resolve_entry* v)
{
    // This callback can be resumed: it returns whenever a member's type has to be resolved first,
    // and goes on from next_member when it is called again. Members before that position have been
    // checked already, apart from the last one.
    btf* b = env->btf;
    const btf_type* t = v->t;
    // A member's type was just resolved: check that member now.
    if (v->next_member) {
        // next_member is one past the member that caused the push. If member 1 was pushed,
        // next_member is 2, and member 1 is checked here before the loop goes on with member 2.
        const btf_member* last = btf_type_member(t) + v->next_member - 1;
        u32 last_type_id = last->type;
        const btf_type* last_type = btf_type_by_id(b, last_type_id);
        if (WARN_ON_ONCE(!env_type_is_resolved(env, last_type_id)))
            return -EINVAL;
        // The kind flag of the struct, not of the member's type, chooses the check, since it
        // decides how the member's offset word is laid out.
        int err = btf_kind_flag(t) ? btf_type_ops(last_type)->check_kflag_member(env, t, last, last_type)
                                   : btf_type_ops(last_type)->check_member(env, t, last, last_type);
        if (err)
            return err;
    }
    const btf_member* member = btf_type_member(t) + v->next_member;
    for (u16 i = v->next_member; i < btf_vlen(t); i++, member++) {
        u32 member_type_id = member->type;
        const btf_type* member_type = btf_type_by_id(b, member_type_id);
        // A member must take up space, so types without a size are refused, and so are kinds that
        // may refer to others but not be referred to in this way.
        if (!member_type || btf_type_nosize(member_type) || btf_type_is_resolve_source_only(member_type)) {
            btf_verifier_log_member(env, t, member, "Invalid member");
            return -EINVAL;
        }
        if (needs_descent(env, member_type, member_type_id)) {
            // The position is saved before the push, while the struct is still on top of the
            // stack. Continuing one member later is right because the block above checks the
            // pushed member first.
            env_stack_set_next_member(env, u16(i + 1));
            return env_stack_push(env, member_type, member_type_id);
        }
        int err = btf_kind_flag(t) ? btf_type_ops(member_type)->check_kflag_member(env, t, member, member_type)
                                   : btf_type_ops(member_type)->check_member(env, t, member, member_type);
        if (err)
            return err;
    }
    // A struct has its size in its own record and stands for no other type, so both results are 0;
    // btf_resolve_valid expects exactly that.
    env_stack_pop_resolved(env, 0, 0);
    return 0;
}

// The log line of a kind with a size and members (structs, unions, enums,
// data sections).
void btf_size_vlen_log(btf_check_env* env, const btf_type* t)
{
    btf_verifier_log(env, "size=%u vlen=%u", t->size, btf_vlen(t));
}

// ---- ENUM and ENUM64 ---------------------------------------------------------------------------

// An enum member without a bit-field size occupies its whole size (not a
// fixed 32 bits): an 8-byte enum must fit in the struct in full, or the
// printer would read past the value.
int btf_enum_check_kflag_member(btf_check_env* env, const btf_type* struct_type, const btf_member* member,
                                const btf_type* member_type)
{
    u32 struct_bits_off = btf_member_bit_offset(struct_type, member);
    u32 nr_bits = btf_member_bitfield_size(struct_type, member);
    if (!nr_bits) {
        if (struct_bits_off % 8) {
            btf_verifier_log_member(env, struct_type, member, "Member is not byte aligned");
            return -EINVAL;
        }
        // An enum of size 8 without a bit-field size counts as 64 bits, so at byte 4 of a struct
        // it needs a struct of at least 12 bytes.
        nr_bits = member_type->size * 8;
    } else if (nr_bits > 32) {
        btf_verifier_log_member(env, struct_type, member, "Invalid member bitfield_size");
        return -EINVAL;
    }
    // The sum is formed in 64 bits, so it cannot wrap. A 3-bit enum field at bit 30 ends at bit
    // 33, which rounds up to 5 bytes and is refused in a 4-byte struct.
    u64 end_bytes = DIV_ROUND_UP(u64(struct_bits_off) + nr_bits, 8);
    if (end_bytes > struct_type->size) {
        btf_verifier_log_member(env, struct_type, member, "Member exceeds struct_size");
        return -EINVAL;
    }
    return 0;
}

bool btf_enum_size_ok(u32 size) { return size == 1 || size == 2 || size == 4 || size == 8; }

s32 btf_enum_check_meta(btf_check_env* env, const btf_type* t, u32 meta_left)
{
    bool is64 = btf_kind(t) == BTF_KIND_ENUM64;
    btf* b = env->btf;
    u16 nr_enums = btf_vlen(t);
    // The two kinds have entries of different sizes, so the kind chooses both this length and the
    // way the entries are read in the loop.
    u32 meta_needed = nr_enums * u32(is64 ? sizeof(btf_enum64) : sizeof(btf_enum));
    if (meta_left < meta_needed) {
        btf_verifier_log_basic(env, t, "meta_left:%u meta_needed:%u", meta_left, meta_needed);
        return -EINVAL;
    }
    if (!btf_enum_size_ok(t->size)) {
        btf_verifier_log_type(env, t, "Unexpected size");
        return -EINVAL;
    }
    if (t->name_off && !__btf_name_valid(b, t->name_off)) {
        btf_verifier_log_type(env, t, "Invalid name");
        return -EINVAL;
    }
    btf_verifier_log_type(env, t, nullptr);
    for (u16 i = 0; i < nr_enums; i++) {
        u32 name_off;
        u64 val;
        if (is64) {
            const btf_enum64* e = btf_type_enum64(t) + i;
            name_off = e->name_off;
            val = (u64(e->val_hi32) << 32) | e->val_lo32;
        } else {
            const btf_enum* e = btf_type_enum(t) + i;
            name_off = e->name_off;
            // The value goes through u32 so that a negative one is not sign-extended into the
            // upper half. -1 is kept as 0xffffffff and printed as -1 or 4294967295, depending on
            // the kind flag.
            val = u32(e->val);
        }
        if (!btf_name_offset_valid(b, name_off)) {
            btf_verifier_log(env, "\tInvalid name_offset:%u", name_off);
            return -EINVAL;
        }
        // The enum itself may be nameless, but each enumerator must have a name.
        if (!name_off || !__btf_name_valid(b, name_off)) {
            btf_verifier_log_type(env, t, "Invalid name");
            return -EINVAL;
        }
        // Accepted values are not written at the kernel level. The test comes after the checks, so
        // they run in full at every log level.
        if (env->log.level == BPF_LOG_KERNEL)
            continue;
        const char* name = btf_name_by_offset(b, name_off);
        if (is64) {
            // For enums the kind flag says that the values are signed, so it chooses the format
            // here and is not refused by this check.
            if (btf_kind_flag(t))
                btf_verifier_log(env, "\t%s val=%lld\n", name, static_cast<long long>(val));
            else
                btf_verifier_log(env, "\t%s val=%llu\n", name, static_cast<unsigned long long>(val));
        } else {
            if (btf_kind_flag(t))
                btf_verifier_log(env, "\t%s val=%d\n", name, s32(u32(val)));
            else
                btf_verifier_log(env, "\t%s val=%u\n", name, u32(val));
        }
    }
    return s32(meta_needed);
}

// ---- FUNC_PROTO and FUNC -----------------------------------------------------------------------

s32 btf_func_proto_check_meta(btf_check_env* env, const btf_type* t, u32 meta_left)
{
    // Only the presence of the parameter records is tested here. Their types and names are left to
    // btf_func_proto_check, since they may refer to records that come later.
    u32 meta_needed = btf_vlen(t) * u32(sizeof(btf_param));
    if (meta_left < meta_needed) {
        btf_verifier_log_basic(env, t, "meta_left:%u meta_needed:%u", meta_left, meta_needed);
        return -EINVAL;
    }
    if (t->name_off) {
        btf_verifier_log_type(env, t, "Invalid name");
        return -EINVAL;
    }
    if (btf_kind_flag(t)) {
        btf_verifier_log_type(env, t, "Invalid btf_info kind_flag");
        return -EINVAL;
    }
    btf_verifier_log_type(env, t, nullptr);
    return s32(meta_needed);
}

void btf_func_proto_log(btf_check_env* env, const btf_type* t)
{
    const btf_param* args = btf_type_params(t);
    u16 nr_args = btf_vlen(t);
    btf_verifier_log(env, "return=%u args=(", t->type);
    if (!nr_args) {
        btf_verifier_log(env, "void");
    } else if (nr_args == 1 && !args[0].type) {
        // A parameter of type 0 stands for a variable argument list. It is written as such in the
        // last place, whether it is the only parameter or follows others.
        btf_verifier_log(env, "vararg");
    } else {
        btf_verifier_log(env, "%u %s", args[0].type, __btf_name_by_offset(env->btf, args[0].name_off));
        // The first parameter has no comma before it and the last may be a vararg, so both are
        // written apart and the loop covers what lies between. With one parameter the loop does
        // not run.
        for (u16 i = 1; i < nr_args - 1; i++)
            btf_verifier_log(env, ", %u %s", args[i].type, __btf_name_by_offset(env->btf, args[i].name_off));
        if (nr_args > 1) {
            const btf_param* last = &args[nr_args - 1];
            if (last->type)
                btf_verifier_log(env, ", %u %s", last->type, __btf_name_by_offset(env->btf, last->name_off));
            else
                btf_verifier_log(env, ", vararg");
        }
    }
    btf_verifier_log(env, ")");
}

s32 btf_func_check_meta(btf_check_env* env, const btf_type* t, u32)
{
    if (!t->name_off || !__btf_name_valid(env->btf, t->name_off)) {
        btf_verifier_log_type(env, t, "Invalid name");
        return -EINVAL;
    }
    // A function has no members, so its vlen field carries the linkage; BTF_FUNC_GLOBAL is the
    // highest one accepted here.
    if (btf_vlen(t) > BTF_FUNC_GLOBAL) {
        btf_verifier_log_type(env, t, "Invalid func linkage");
        return -EINVAL;
    }
    if (btf_kind_flag(t)) {
        btf_verifier_log_type(env, t, "Invalid btf_info kind_flag");
        return -EINVAL;
    }
    btf_verifier_log_type(env, t, nullptr);
    return 0;
}

int btf_func_resolve(btf_check_env* env, const btf_resolve_entry* v)
{
    const btf_type* t = v->t;
    btf* b = env->btf;
    // The prototype is looked at directly and never pushed: it has no resolve step of its own, and
    // its types are the business of btf_func_proto_check.
    const btf_type* proto = btf_type_by_id(b, t->type);
    if (!proto || btf_kind(proto) != BTF_KIND_FUNC_PROTO) {
        btf_verifier_log_type(env, t, "Invalid type_id");
        return -EINVAL;
    }
    const btf_param* args = btf_type_params(proto);
    for (u16 i = 0; i < btf_vlen(proto); i++) {
        // A bare prototype may leave its parameters unnamed, but one used by a function may not.
        // The vararg entry, with neither name nor type, is the exception. The message counts from
        // 1.
        if (!args[i].name_off && args[i].type) {
            btf_verifier_log_type(env, t, "Invalid arg#%u", i + 1);
            return -EINVAL;
        }
    }
    // The prototype's id is the result. It cannot be 0, which btf_resolve_valid relies on for
    // functions.
    env_stack_pop_resolved(env, t->type, 0);
    return 0;
}

// ---- VAR and DATASEC ---------------------------------------------------------------------------

s32 btf_var_check_meta(btf_check_env* env, const btf_type* t, u32 meta_left)
{
    u32 meta_needed = sizeof(btf_var);
    if (meta_left < meta_needed) {
        btf_verifier_log_basic(env, t, "meta_left:%u meta_needed:%u", meta_left, meta_needed);
        return -EINVAL;
    }
    if (!btf_no_vlen_no_kflag(env, t))
        return -EINVAL;
    if (!t->name_off || !__btf_name_valid(env->btf, t->name_off)) {
        btf_verifier_log_type(env, t, "Invalid name");
        return -EINVAL;
    }
    // A variable of type void is refused here already, by id; one whose typedef ends at void is
    // caught later, in btf_var_resolve.
    if (!t->type || t->type > BTF_MAX_TYPE) {
        btf_verifier_log_type(env, t, "Invalid type_id");
        return -EINVAL;
    }
    if (btf_type_var(t)->linkage > BTF_VAR_GLOBAL_ALLOCATED) {
        btf_verifier_log_type(env, t, "Linkage not supported");
        return -EINVAL;
    }
    btf_verifier_log_type(env, t, nullptr);
    return s32(meta_needed);
}

void btf_var_log(btf_check_env* env, const btf_type* t)
{
    btf_verifier_log(env, "type_id=%u linkage=%u", t->type, btf_type_var(t)->linkage);
}

s32 btf_datasec_check_meta(btf_check_env* env, const btf_type* t, u32 meta_left)
{
    u32 meta_needed = btf_vlen(t) * u32(sizeof(btf_var_secinfo));
    if (meta_left < meta_needed) {
        btf_verifier_log_basic(env, t, "meta_left:%u meta_needed:%u", meta_left, meta_needed);
        return -EINVAL;
    }
    if (!t->size) {
        btf_verifier_log_type(env, t, "size == 0");
        return -EINVAL;
    }
    if (btf_kind_flag(t)) {
        btf_verifier_log_type(env, t, "Invalid btf_info kind_flag");
        return -EINVAL;
    }
    if (!t->name_off || !btf_name_valid_section(env->btf, t->name_off)) {
        btf_verifier_log_type(env, t, "Invalid name");
        return -EINVAL;
    }
    btf_verifier_log_type(env, t, nullptr);

    u64 sum = 0;
    u64 last_vsi_end_off = 0;
    const btf_var_secinfo* vsi = btf_type_var_secinfo(t);
    for (u16 i = 0; i < btf_vlen(t); i++, vsi++) {
        if (!vsi->type || vsi->type > BTF_MAX_TYPE) {
            btf_verifier_log_vsi(env, t, vsi, "Invalid type_id");
            return -EINVAL;
        }
        // Entries must be sorted and may not overlap, though gaps are allowed. In a 16-byte
        // section, after an entry at 0 with size 8, the next may start at 8 or later; a start at 4
        // is refused.
        if (vsi->offset < last_vsi_end_off || vsi->offset >= t->size) {
            btf_verifier_log_vsi(env, t, vsi, "Invalid offset");
            return -EINVAL;
        }
        // An empty entry is refused. Together with the order test this makes every start greater
        // than the one before.
        if (!vsi->size || vsi->size > t->size) {
            btf_verifier_log_vsi(env, t, vsi, "Invalid size");
            return -EINVAL;
        }
        // In 64 bits: the end of an entry near the top of a large section
        // must not wrap to a small offset.
        last_vsi_end_off = u64(vsi->offset) + vsi->size;
        if (last_vsi_end_off > t->size) {
            btf_verifier_log_vsi(env, t, vsi, "Invalid offset+size");
            return -EINVAL;
        }
        btf_verifier_log_vsi(env, t, vsi, nullptr);
        sum += vsi->size;
    }
    if (t->size < sum) {
        btf_verifier_log_type(env, t, "Invalid btf_info size");
        return -EINVAL;
    }
    return s32(meta_needed);
}

int btf_datasec_resolve(btf_check_env* env, const btf_resolve_entry* v)
{
    const btf_type* t = v->t;
    btf* b = env->btf;
    // Each variable needs a fresh mode. A push changes the mode only while it is still open, so
    // without this the mode set by a pointer variable would carry over, and the array of the next
    // variable would be taken for a sink and left without its size.
    env->resolve_mode = RESOLVE_TBD;
    const btf_var_secinfo* vsi = btf_type_var_secinfo(t) + v->next_member;
    for (u16 i = v->next_member; i < btf_vlen(t); i++, vsi++) {
        u32 var_type_id = vsi->type;
        const btf_type* var_type = btf_type_by_id(b, var_type_id);
        if (!var_type || btf_kind(var_type) != BTF_KIND_VAR) {
            btf_verifier_log_vsi(env, t, vsi, "Not a VAR kind member");
            return -EINVAL;
        }
        // The position is saved as i and not i + 1 as in btf_struct_resolve, because here the loop
        // itself does the check after the push.
        if (!env_type_is_resolved(env, var_type_id)) {
            // This entry again once its variable is resolved, so that its
            // type and size are checked too.
            env_stack_set_next_member(env, i);
            return env_stack_push(env, var_type, var_type_id);
        }
        u32 type_id = var_type->type;
        u32 type_size = 0;
        if (!btf_type_id_size(b, &type_id, &type_size)) {
            btf_verifier_log_vsi(env, t, vsi, "Invalid type");
            return -EINVAL;
        }
        // The entry may reserve more room than the type needs, but not less. 8 bytes for a 4-byte
        // int pass, 4 bytes for an 8-byte type do not.
        if (vsi->size < type_size) {
            btf_verifier_log_vsi(env, t, vsi, "Invalid size");
            return -EINVAL;
        }
    }
    env_stack_pop_resolved(env, 0, 0);
    return 0;
}

// ---- FLOAT -------------------------------------------------------------------------------------

int btf_float_check_member(btf_check_env* env, const btf_type* struct_type, const btf_member* member,
                           const btf_type* member_type)
{
    // The alignment asked for is the type's size, but at most 4 bytes. A 2-byte float must start
    // at a multiple of 16 bits, an 8-byte one only at a multiple of 32, so a double at byte 4 is
    // accepted.
    u64 align_bits = min(u32(4), member_type->size) * 8;
    u64 off_bits = member->offset;
    if (off_bits % align_bits) {
        btf_verifier_log_member(env, struct_type, member, "Member is not properly aligned");
        return -EINVAL;
    }
    // Both terms are 64 bits wide, so the end cannot wrap for an offset near the top of the range.
    u64 end_bytes = off_bits / 8 + member_type->size;
    if (end_bytes > struct_type->size) {
        btf_verifier_log_member(env, struct_type, member, "Member exceeds struct_size");
        return -EINVAL;
    }
    return 0;
}

s32 btf_float_check_meta(btf_check_env* env, const btf_type* t, u32)
{
    if (!btf_no_vlen_no_kflag(env, t))
        return -EINVAL;
    // Besides limiting the formats, this list keeps 0 out. btf_float_check_member divides by an
    // alignment derived from the size, so a new size added here has to be non-zero and suit that
    // rule too.
    if (t->size != 2 && t->size != 4 && t->size != 8 && t->size != 12 && t->size != 16) {
        btf_verifier_log_type(env, t, "Invalid type_size");
        return -EINVAL;
    }
    btf_verifier_log_type(env, t, nullptr);
    return 0;
}

void btf_float_log(btf_check_env* env, const btf_type* t) { btf_verifier_log(env, "size=%u", t->size); }

// ---- DECL_TAG ----------------------------------------------------------------------------------

s32 btf_decl_tag_check_meta(btf_check_env* env, const btf_type* t, u32 meta_left)
{
    u32 meta_needed = sizeof(btf_decl_tag);
    if (meta_left < meta_needed) {
        btf_verifier_log_basic(env, t, "meta_left:%u meta_needed:%u", meta_left, meta_needed);
        return -EINVAL;
    }
    // The name of a declaration tag is its text, so it must not be empty but need not be an
    // identifier.
    if (!t->name_off || !btf_name_nonempty(env->btf, t->name_off)) {
        btf_verifier_log_type(env, t, "Invalid value");
        return -EINVAL;
    }
    if (!btf_no_vlen_no_kflag(env, t))
        return -EINVAL;
    // -1 means the tag belongs to the whole declaration; 0 and up choose one member or parameter.
    // The upper limit needs the target's count and is tested in btf_decl_tag_resolve.
    if (btf_type_decl_tag(t)->component_idx < -1) {
        btf_verifier_log_type(env, t, "Invalid component_idx");
        return -EINVAL;
    }
    btf_verifier_log_type(env, t, nullptr);
    return s32(meta_needed);
}

int btf_decl_tag_resolve(btf_check_env* env, const btf_resolve_entry* v)
{
    const btf_type* t = v->t;
    btf* b = env->btf;
    u32 next_type_id = t->type;
    const btf_type* next_type = btf_type_by_id(b, next_type_id);
    // A missing target gets the unknown kind, so that k has a value in every case and the kind is
    // not read through a null pointer.
    u32 k = next_type ? btf_kind(next_type) : u32(BTF_KIND_UNKN);
    if (!next_type || (k != BTF_KIND_FUNC && k != BTF_KIND_STRUCT && k != BTF_KIND_UNION && k != BTF_KIND_VAR &&
                       k != BTF_KIND_TYPEDEF)) {
        btf_verifier_log_type(env, t, "Invalid type_id");
        return -EINVAL;
    }
    // The target is resolved first. For a function this means btf_func_resolve has already
    // confirmed that its type is a prototype, whose parameters are counted below.
    if (needs_descent(env, next_type, next_type_id))
        return env_stack_push(env, next_type, next_type_id);
    s32 component_idx = btf_type_decl_tag(t)->component_idx;
    if (component_idx != -1) {
        // Variables and typedefs have no parts that an index could choose, so only -1 is valid for
        // them.
        if (k == BTF_KIND_VAR || k == BTF_KIND_TYPEDEF) {
            btf_verifier_log_type(env, t, "Invalid component_idx");
            return -EINVAL;
        }
        u32 vlen;
        // A function's own vlen is its linkage, so the parameter count has to come from its
        // prototype. A struct or union holds its member count itself.
        if (k == BTF_KIND_FUNC) {
            const btf_type* proto = btf_type_by_id(b, next_type->type);
            vlen = proto ? btf_vlen(proto) : 0;
        } else {
            vlen = btf_vlen(next_type);
        }
        // The value is not negative here: the record check refused everything below -1, and -1 was
        // sorted out above. With 3 members the indexes 0 to 2 pass.
        if (u32(component_idx) >= vlen) {
            btf_verifier_log_type(env, t, "Invalid component_idx");
            return -EINVAL;
        }
    }
    env_stack_pop_resolved(env, next_type_id, 0);
    return 0;
}

void btf_decl_tag_log(btf_check_env* env, const btf_type* t)
{
    btf_verifier_log(env, "type=%u component_idx=%d", t->type, btf_type_decl_tag(t)->component_idx);
}

// ---- The table ---------------------------------------------------------------------------------

const btf_kind_ops int_ops = {btf_int_check_meta, btf_df_resolve, btf_int_check_member, btf_int_check_kflag_member,
                              btf_int_log};
// Each table lists, in this order, the record check, the resolution, the plain member check, the
// member check for structs with the kind flag, and the log details. The two member checks have the
// same signature, so swapping them would compile and go unnoticed.
const btf_kind_ops ptr_ops = {btf_ref_type_check_meta, btf_ptr_resolve, btf_ptr_check_member,
                              btf_generic_check_kflag_member, btf_ref_type_log};
const btf_kind_ops array_ops = {btf_array_check_meta, btf_array_resolve, btf_array_check_member,
                                btf_generic_check_kflag_member, btf_array_log};
const btf_kind_ops struct_ops = {btf_struct_check_meta, btf_struct_resolve, btf_struct_check_member,
                                 btf_generic_check_kflag_member, btf_size_vlen_log};
// Enums refer to no other type and so have no resolve step. The plain check is the struct's, as
// both kinds have their size in the record; only the bit-field check is their own.
const btf_kind_ops enum_ops = {btf_enum_check_meta, btf_df_resolve, btf_struct_check_member,
                               btf_enum_check_kflag_member, btf_size_vlen_log};
const btf_kind_ops enum64_ops = {btf_enum_check_meta, btf_df_resolve, btf_struct_check_member,
                                 btf_enum_check_kflag_member, btf_size_vlen_log};
const btf_kind_ops fwd_ops = {btf_fwd_check_meta, btf_df_resolve, btf_df_check_member, btf_df_check_kflag_member,
                              btf_fwd_type_log};
// One table serves all modifiers, typedefs and type tags included; btf_ref_type_check_meta tells
// them apart where their name rules differ.
const btf_kind_ops modifier_ops = {btf_ref_type_check_meta, btf_modifier_resolve, btf_modifier_check_member,
                                   btf_modifier_check_kflag_member, btf_ref_type_log};
const btf_kind_ops func_ops = {btf_func_check_meta, btf_func_resolve, btf_df_check_member, btf_df_check_kflag_member,
                               btf_ref_type_log};
// A prototype does refer to other types, but not through the walk: btf_func_proto_check handles
// them and starts a walk for each type that needs one.
const btf_kind_ops func_proto_ops = {btf_func_proto_check_meta, btf_df_resolve, btf_df_check_member,
                                     btf_df_check_kflag_member, btf_func_proto_log};
const btf_kind_ops var_ops = {btf_var_check_meta, btf_var_resolve, btf_df_check_member, btf_df_check_kflag_member,
                              btf_var_log};
const btf_kind_ops datasec_ops = {btf_datasec_check_meta, btf_datasec_resolve, btf_df_check_member,
                                  btf_df_check_kflag_member, btf_size_vlen_log};
const btf_kind_ops float_ops = {btf_float_check_meta, btf_df_resolve, btf_float_check_member,
                                btf_generic_check_kflag_member, btf_float_log};
const btf_kind_ops decl_tag_ops = {btf_decl_tag_check_meta, btf_decl_tag_resolve, btf_df_check_member,
                                   btf_df_check_kflag_member, btf_decl_tag_log};

// ---- The final state ---------------------------------------------------------------------------

bool btf_resolve_valid(btf_check_env* env, const btf_type* t, u32 type_id)
{
    btf* b = env->btf;
    // A last check that the walk left what the callbacks are meant to leave for this kind, so a
    // change to one of them that stores something else shows up here as an error.
    if (!env_type_is_resolved(env, type_id))
        return false;
    u32 k = btf_kind(t);
    // These keep their sizes in their own records and stand for no other type, so both results
    // must be 0.
    if (k == BTF_KIND_STRUCT || k == BTF_KIND_UNION || k == BTF_KIND_DATASEC)
        return !b->resolved_ids[type_id] && !b->resolved_sizes[type_id];
    // These must have recorded the type they belong to, and never a size.
    if (k == BTF_KIND_DECL_TAG || k == BTF_KIND_FUNC)
        return b->resolved_ids[type_id] && !b->resolved_sizes[type_id];
    if (btf_type_is_modifier(t) || k == BTF_KIND_PTR || k == BTF_KIND_VAR) {
        // The recorded id has to be the end of the chain. If it were another modifier or a
        // variable, users of the result would have to keep following ids.
        const btf_type* r = btf_type_by_id(b, b->resolved_ids[type_id]);
        return r && !btf_type_is_modifier(r) && btf_kind(r) != BTF_KIND_VAR && btf_kind(r) != BTF_KIND_DATASEC;
    }
    if (k == BTF_KIND_ARRAY) {
        const btf_array* array = btf_type_array(t);
        u32 elem_type_id = array->type;
        u32 elem_size = 0;
        const btf_type* elem_type = btf_type_id_size(b, &elem_type_id, &elem_size);
        // The product is formed in 64 bits and compared with the stored total, so a wrapped total
        // could not match by accident. The element must already be past its modifiers, as
        // btf_array_resolve leaves it.
        return elem_type && !btf_type_is_modifier(elem_type) &&
               u64(array->nelems) * elem_size == b->resolved_sizes[type_id];
    }
    return false;
}

}  // namespace

// The index is the kind number, so the order must follow the BTF kinds exactly. Slot 0, the
// unknown kind, is null, so a kind has to be checked before its table is used. STRUCT and UNION
// share one table, and so do all modifiers.
const btf_kind_ops* const kind_ops[NR_BTF_KINDS] = {
    nullptr,       &int_ops,      &ptr_ops,      &array_ops,  &struct_ops,     &struct_ops,   &enum_ops,
    &fwd_ops,      &modifier_ops, &modifier_ops, &modifier_ops, &modifier_ops, &func_ops,     &func_proto_ops,
    &var_ops,      &datasec_ops,  &float_ops,    &decl_tag_ops, &modifier_ops, &enum64_ops,
};

int btf_resolve(btf_check_env* env, const btf_type* t, u32 type_id)
{
    // The id used by the log is saved because btf_func_proto_check calls this in the middle of
    // checking another type, and its later messages have to name that type again.
    u32 save_log_type_id = env->log_type_id;
    env->resolve_mode = RESOLVE_TBD;
    int err = env_stack_push(env, t, type_id);
    // The walk uses its own stack instead of recursion, so the depth of the types in the input
    // cannot exhaust the kernel stack. Each step calls the callback of the top entry, which
    // pushes, pops or fails; the loop ends on an error or when the stack is empty.
    while (!err) {
        const btf_resolve_entry* v = env_stack_peak(env);
        if (!v)
            break;
        env->log_type_id = v->type_id;
        err = btf_type_ops(v->t)->resolve(env, v);
    }
    // The messages below are about the type the walk was started for, not the one it stopped at.
    env->log_type_id = type_id;
    if (err == -E2BIG) {
        btf_verifier_log_type(env, t, "Exceeded max resolving depth:%u", MAX_RESOLVE_DEPTH);
    } else if (err == -EEXIST) {
        // The codes of env_stack_push become messages here; the other failures have been logged by
        // the callback that found them.
        btf_verifier_log_type(env, t, "Loop detected");
    }
    if (!err && !btf_resolve_valid(env, t, type_id)) {
        btf_verifier_log_type(env, t, "Invalid resolve state");
        err = -EINVAL;
    }
    env->log_type_id = save_log_type_id;
    return err;
}

// Checks the types a prototype refers to, starting a walk for each that is not resolved yet. It
// runs outside the walk, so a prototype that refers back to itself through a pointer parameter is
// not taken for a loop.
int btf_func_proto_check(btf_check_env* env, const btf_type* t)
{
    btf* b = env->btf;
    const btf_param* args = btf_type_params(t);
    u16 nr_args = btf_vlen(t);

    // A return type of 0 is void and needs no further check.
    if (t->type) {
        u32 ret_type_id = t->type;
        const btf_type* ret_type = btf_type_by_id(b, ret_type_id);
        if (!ret_type || btf_type_is_resolve_source_only(ret_type)) {
            btf_verifier_log_type(env, t, "Invalid return type");
            return -EINVAL;
        }
        if (btf_type_needs_resolve(ret_type) && !env_type_is_resolved(env, ret_type_id)) {
            int err = btf_resolve(env, ret_type, ret_type_id);
            if (err)
                return err;
        }
        // The type must have a size, so a function cannot return a type that is only declared,
        // while a pointer to one is fine. This comes after the walk, since a typedef or an array
        // has no recorded result before it.
        if (!btf_type_id_size(b, &ret_type_id, nullptr)) {
            btf_verifier_log_type(env, t, "Invalid return type");
            return -EINVAL;
        }
    }
    if (!nr_args)
        return 0;
    // Type 0 in the last place marks a variable argument list, which must have no name. It is
    // taken off the count, so the loop below sees only real parameters; a prototype with nothing
    // else passes without entering the loop.
    if (!args[nr_args - 1].type) {
        if (args[nr_args - 1].name_off) {
            btf_verifier_log_type(env, t, "Invalid arg#%u", nr_args);
            return -EINVAL;
        }
        nr_args--;
    }
    for (u16 i = 0; i < nr_args; i++) {
        u32 arg_type_id = args[i].type;
        const btf_type* arg_type = btf_type_by_id(b, arg_type_id);
        if (!arg_type || btf_type_is_resolve_source_only(arg_type)) {
            btf_verifier_log_type(env, t, "Invalid arg#%u", i + 1);
            return -EINVAL;
        }
        // Parameter names are optional in a prototype, but one that is given must be valid. The
        // offset is tested first, as the character check reads the string behind it. That
        // functions need names is enforced in btf_func_resolve.
        if (args[i].name_off &&
            (!btf_name_offset_valid(b, args[i].name_off) || !__btf_name_valid(b, args[i].name_off))) {
            btf_verifier_log_type(env, t, "Invalid arg#%u", i + 1);
            return -EINVAL;
        }
        // The test for RESOLVED is needed because parameters often share types, and env_stack_push
        // refuses a type that was visited before. For two parameters of the same pointer type only
        // the first starts a walk.
        if (btf_type_needs_resolve(arg_type) && !env_type_is_resolved(env, arg_type_id)) {
            int err = btf_resolve(env, arg_type, arg_type_id);
            if (err)
                return err;
        }
        if (!btf_type_id_size(b, &arg_type_id, nullptr)) {
            btf_verifier_log_type(env, t, "Invalid arg#%u", i + 1);
            return -EINVAL;
        }
    }
    return 0;
}

}  // namespace orvek
