// CO-RE relocations: access strings, candidate search in the kernel's BTF
// with its caches, field, type and enum-value relocations, and patching.
//
// A program built against one set of kernel types carries records naming
// an instruction, a root type of its own BTF and an access path. Each is
// resolved against the kernel's types of the same essential name and the
// instruction is rewritten to the value the running kernel needs; a record
// that cannot be satisfied turns the instruction into a call of an unknown
// helper, refused by the verifier only if the walk reaches it.
#include <orvek/bpf_core.h>
#include <orvek/bpf_jit.h>
#include <orvek/btf.h>
#include <orvek/byteorder.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/idr.h>
#include <orvek/jhash.h>
#include <orvek/mutex.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/wait.h>

#include "btf_priv.h"

namespace orvek {

// Control enters at bpf_core_apply, which handles one record per call: bpf_core_find_cands
// supplies the kernel types of the right name and kind, bpf_core_calc_relo_insn reduces them to
// one old and one new value, and bpf_core_patch_insn checks the old value and writes the new one.
// The local path and each candidate's path share the form bpf_core_spec, so the same calc_
// functions compute both values. Comparators that can fail return 1 for a match, 0 for no match
// and a negative errno for type data they cannot follow, and callers keep the three apart. The two
// candidate caches are shared by all programs and are used under cand_cache_mutex, held from the
// lookup until the instruction is patched.
extern idr btf_idr;
// Held with bottom halves off while bpf_core_find_cands steps through btf_idr, and dropped around
// the type scan of each module.
extern spinlock_t btf_idr_lock;

namespace {

// Every log line of this file names the program; the name is not known
// here, so it prints empty.
const char* const PROG_NAME = "";

// The arguments are evaluated only when there is a log, so they must not have side effects the
// code relies on.
#define core_log(log, ...)                \
    do {                                  \
        if (log)                          \
            bpf_log((log), __VA_ARGS__);  \
    } while (0)

// Instruction classes, the low three bits of the opcode byte as BPF_CLASS extracts them.
constexpr u8 CLS_LD = 0x00, CLS_LDX = 0x01, CLS_ST = 0x02, CLS_STX = 0x03, CLS_ALU = 0x04, CLS_ALU64 = 0x07;
// Set in an ALU opcode when the second operand is a register; such an instruction has no immediate
// to patch.
constexpr u8 SRC_X = 0x08;
constexpr u8 OP_LD_IMM64 = 0x18;
constexpr u8 OP_CALL = 0x85;

bool str_is_empty(const char* s) { return !s || !s[0]; }

bool is_any_enum(const btf_type* t) { return btf_kind(t) == BTF_KIND_ENUM || btf_kind(t) == BTF_KIND_ENUM64; }
bool is_composite(const btf_type* t) { return btf_kind(t) == BTF_KIND_STRUCT || btf_kind(t) == BTF_KIND_UNION; }

// The 32-bit and 64-bit enum kinds count as one here, so an enum that was widened in the kernel
// stays comparable with its older form.
bool kinds_core_compat(const btf_type* a, const btf_type* b)
{
    return btf_kind(a) == btf_kind(b) || (is_any_enum(a) && is_any_enum(b));
}

// Relies on the field kinds being the lowest values of the relocation enum, without gaps up to the
// right shift.
bool is_field_kind(u32 kind) { return kind <= BPF_CORE_FIELD_RSHIFT_U64; }
bool is_type_kind(u32 kind)
{
    // BPF_CORE_TYPE_MATCHES lies outside the contiguous range of the other type kinds and has to
    // be tested on its own.
    return (kind >= BPF_CORE_TYPE_ID_LOCAL && kind <= BPF_CORE_TYPE_SIZE) || kind == BPF_CORE_TYPE_MATCHES;
}
bool is_enumval_kind(u32 kind) { return kind == BPF_CORE_ENUMVAL_EXISTS || kind == BPF_CORE_ENUMVAL_VALUE; }

const char* name_of(const struct btf* b, u32 off) { return btf_name_by_offset(b, off); }

// Skips modifiers and typedefs; null when an id on the way is missing.
const btf_type* skip_mods_and_typedefs(const struct btf* b, u32 id, u32* res_id)
{
    const btf_type* t = btf_type_by_id(b, id);
    for (int depth = 0; t && btf_type_is_modifier(t); depth++) {
        // Bounds a chain that loops or is absurdly long. On this return res_id is left unwritten,
        // so callers must test the result before they use the id.
        if (depth > MAX_RESOLVE_DEPTH)
            return nullptr;
        id = t->type;
        t = btf_type_by_id(b, id);
    }
    if (res_id)
        *res_id = id;
    return t;
}

// The result is 64 bits wide so that any u32 size stays non-negative and a negative value can only
// be an errno.
s64 resolve_size(const struct btf* b, u32 id)
{
    const btf_type* t = btf_type_by_id(b, id);
    if (!t)
        return -EINVAL;
    u32 sz = 0;
    const btf_type* r = btf_resolve_size(b, t, &sz);
    if (IS_ERR(r))
        return PTR_ERR(r);
    return sz;
}

u32 int_encoding(const btf_type* t) { return BTF_INT_ENCODING(btf_type_int(t)); }
// A non-zero offset marks an integer type that itself describes part of a storage unit.
// fields_are_compat and types_are_compat reject such integers on either side.
u32 int_offset(const btf_type* t) { return BTF_INT_OFFSET(btf_type_int(t)); }

// Entries of the two enum kinds differ in layout, so the index must be applied to the array of the
// matching type. The caller checks that i is below the vlen.
const char* enum_name(const struct btf* b, const btf_type* t, u32 i)
{
    if (btf_kind(t) == BTF_KIND_ENUM)
        return name_of(b, btf_type_enum(t)[i].name_off);
    return name_of(b, btf_type_enum64(t)[i].name_off);
}
u32 enum_name_off(const btf_type* t, u32 i)
{
    if (btf_kind(t) == BTF_KIND_ENUM)
        return btf_type_enum(t)[i].name_off;
    return btf_type_enum64(t)[i].name_off;
}

// Compares names without their flavour suffix, so foo___old and foo are equal. The lengths are
// compared first; otherwise foo would also match the start of foobar.
bool essential_names_equal(const char* a, const char* b)
{
    size_t la = bpf_core_essential_name_len(a), lb = bpf_core_essential_name_len(b);
    return la == lb && strncmp(a, b, la) == 0;
}

// A flexible array: no elements, and the array is the last member of the
// struct the previous step named.
bool is_flex_arr(const struct btf* b, const bpf_core_access_step* acc, const btf_array* arr)
{
    // Without a name the previous step was an array index or the root, so there is no enclosing
    // struct whose last member this could be.
    if (!acc->name || arr->nelems)
        return false;
    const btf_type* t = btf_type_by_id(b, acc->type_id);
    return t && is_composite(t) && acc->idx == u32(btf_vlen(t)) - 1;
}

// Reads one decimal number as "%d%n" does: optional blanks and sign, at
// least one digit. Returns the characters used, 0 when there is no number.
int parse_int(const char* s, int* out)
{
    const char* p = s;
    while (*p == ' ' || *p == '\t' || *p == '\n')
        p++;
    bool neg = false;
    if (*p == '-' || *p == '+')
        neg = *p++ == '-';
    // A sign without a digit after it also ends here and counts as no number.
    if (*p < '0' || *p > '9')
        return 0;
    s64 v = 0;
    while (*p >= '0' && *p <= '9') {
        // Accumulation stops once v has passed 2^32, which keeps v far inside s64 however many
        // digits follow. The digits are still consumed, and the clamps below pin the result:
        // 99999999999 stops at 9999999999 and becomes 2147483647.
        if (v <= s64(1) << 32)
            v = v * 10 + (*p - '0');
        p++;
    }
    if (neg)
        v = -v;
    if (v > 0x7fffffff)
        v = 0x7fffffff;
    if (v < -s64(0x80000000))
        v = -s64(0x80000000);
    *out = int(v);
    return int(p - s);
}

}  // namespace

const char* bpf_core_relo_kind_str(u32 kind)
{
    switch (kind) {
    case BPF_CORE_FIELD_BYTE_OFFSET: return "byte_off";
    case BPF_CORE_FIELD_BYTE_SIZE: return "byte_sz";
    case BPF_CORE_FIELD_EXISTS: return "field_exists";
    case BPF_CORE_FIELD_SIGNED: return "signed";
    case BPF_CORE_FIELD_LSHIFT_U64: return "lshift_u64";
    case BPF_CORE_FIELD_RSHIFT_U64: return "rshift_u64";
    case BPF_CORE_TYPE_ID_LOCAL: return "local_type_id";
    case BPF_CORE_TYPE_ID_TARGET: return "target_type_id";
    case BPF_CORE_TYPE_EXISTS: return "type_exists";
    case BPF_CORE_TYPE_MATCHES: return "type_matches";
    case BPF_CORE_TYPE_SIZE: return "type_size";
    case BPF_CORE_ENUMVAL_EXISTS: return "enumval_exists";
    case BPF_CORE_ENUMVAL_VALUE: return "enumval_value";
    default: return "unknown";
    }
}

// Finds the last place where exactly three underscores stand between two other characters and
// returns the length before them. For task_struct___v2 the match is at i = 10 and the result is
// 11. Four underscores do not match, and neither do three at the very start or end, so those names
// keep their full length.
size_t bpf_core_essential_name_len(const char* name)
{
    // Signed on purpose: for names shorter than five characters n - 5 is negative and the loop
    // must not run at all.
    long n = long(strlen(name));
    for (long i = n - 5; i >= 0; i--) {
        if (name[i] != '_' && name[i + 1] == '_' && name[i + 2] == '_' && name[i + 3] == '_' && name[i + 4] != '_')
            return size_t(i + 1);
    }
    return size_t(n);
}

// ---- Access strings ----------------------------------------------------------------------------------

int bpf_core_parse_spec(bpf_verifier_log* log, const struct btf* b, const bpf_core_relo* relo, bpf_core_spec* spec)
{
    // Two records are filled side by side. raw_spec keeps each index of the string, while spec
    // keeps just the root, named members and array steps. For struct s { int a; struct { int b;
    // int c[4]; }; } and the string 0:1:1:2, raw_spec is 0,1,1,2, spec is the root, c and [2], and
    // bit_offset is 32 + 32 + 64 = 128.
    const char* s = name_of(b, relo->access_str_off);
    if (str_is_empty(s) || *s == ':')
        return -EINVAL;

    memset(spec, 0, sizeof(*spec));
    spec->btf = b;
    spec->root_type_id = relo->type_id;
    spec->relo_kind = relo->kind;

    // Type relocations have no path, so the one accepted string is 0. The spec returns with len 0,
    // and later code must work from root_type_id instead of the steps.
    if (is_type_kind(relo->kind))
        return strcmp(s, "0") ? -EINVAL : 0;

    while (*s) {
        if (*s == ':')
            ++s;
        int idx = 0;
        // An empty element such as the one in 0::1, or a trailing colon, yields no number here and
        // fails the record.
        int used = parse_int(s, &idx);
        if (!used)
            return -EINVAL;
        if (idx < 0)
            return -EINVAL;
        // This limit also protects spec->spec, because each raw index adds at most one step there.
        if (spec->raw_len == BPF_CORE_SPEC_MAX_LEN)
            return -E2BIG;
        s += used;
        spec->raw_spec[spec->raw_len++] = idx;
    }
    if (spec->raw_len == 0)
        return -EINVAL;

    u32 id;
    // From here on id names the root with modifiers and typedefs removed, while root_type_id keeps
    // the id from the record.
    const btf_type* t = skip_mods_and_typedefs(b, relo->type_id, &id);
    if (!t)
        return -EINVAL;

    int idx = spec->raw_spec[0];
    bpf_core_access_step* acc = &spec->spec[0];
    acc->type_id = id;
    acc->idx = u32(idx);
    spec->len++;

    if (is_enumval_kind(relo->kind)) {
        // An enumerator path is a single index that must exist in the enum. The vlen check is what
        // lets later code index the enum without another test.
        if (!is_any_enum(t) || spec->raw_len > 1 || u32(idx) >= btf_vlen(t))
            return -EINVAL;
        acc->name = enum_name(b, t, u32(idx));
        return 0;
    }
    if (!is_field_kind(relo->kind))
        return -EINVAL;

    s64 sz = resolve_size(b, id);
    if (sz < 0)
        return int(sz);
    // The first index treats the root as an element of an array, as in p[2].x: with a 24-byte
    // struct it adds 2 * 24 * 8 = 384 bits. It is 0 for a plain p->x.
    spec->bit_offset = u32(u64(idx) * u64(sz) * 8);

    for (int i = 1; i < spec->raw_len; i++) {
        // id was left by the previous step as a member's declared type, which may be const or a
        // typedef, so it is stripped again before its kind is examined.
        t = skip_mods_and_typedefs(b, id, &id);
        if (!t)
            return -EINVAL;
        idx = spec->raw_spec[i];
        acc = &spec->spec[spec->len];

        if (is_composite(t)) {
            if (u32(idx) >= btf_vlen(t))
                return -EINVAL;
            const btf_member* m = btf_type_member(t) + idx;
            spec->bit_offset += btf_member_bit_offset(t, m);
            // An unnamed member adds its offset but no step. The kernel may nest its anonymous
            // structs and unions differently, and match_member looks through them by itself.
            if (m->name_off) {
                const char* name = name_of(b, m->name_off);
                if (str_is_empty(name))
                    return -EINVAL;
                acc->type_id = id;
                acc->idx = u32(idx);
                acc->name = name;
                spec->len++;
            }
            id = m->type;
        } else if (btf_kind(t) == BTF_KIND_ARRAY) {
            const btf_array* a = btf_type_array(t);
            t = skip_mods_and_typedefs(b, a->type, &id);
            if (!t)
                return -EINVAL;
            // acc - 1 is valid because the root step is already recorded. For an array inside
            // another array the previous step has no name, so the bound is enforced.
            bool flex = is_flex_arr(b, acc - 1, a);
            if (!flex && u32(idx) >= a->nelems)
                return -EINVAL;
            acc->type_id = id;
            acc->idx = u32(idx);
            acc->name = nullptr;
            spec->len++;
            // The stride is the size of the element, not of the array, because id was moved to the
            // element type above.
            sz = resolve_size(b, id);
            if (sz < 0)
                return int(sz);
            spec->bit_offset += u32(u64(idx) * u64(sz) * 8);
        } else {
            core_log(log, "prog '%s': relo for [%u] %s (at idx %d) captures type [%d] of unexpected kind %s\n",
                     PROG_NAME, relo->type_id, name_of(b, relo->access_str_off), i, int(id), btf_type_str(t));
            return -EINVAL;
        }
    }
    return 0;
}

// Writes a readable form of a path for the log and returns the length used, clamped to the buffer
// size. The path s.c[2] with the raw indexes 0,1,1,2 at bit 128 ends in ".c[2] (0:1:1:2 @ offset
// 16)".
int bpf_core_format_spec(char* buf, size_t buf_sz, const bpf_core_spec* spec)
{
    size_t len = 0;
    auto append = [&](int n) {
        if (n < 0)
            return;
        // snprintf returns the length it would have needed, which may exceed the space left.
        // Without the clamp rest() would wrap to a huge size and the next call would write past
        // the buffer; with it, a full buffer makes later calls write nothing.
        len += size_t(n);
        if (len > buf_sz)
            len = buf_sz;
    };
    auto rest = [&]() { return buf_sz - len; };
    auto at = [&]() { return buf + len; };
    if (!buf_sz)
        return 0;
    // Leaves an empty string behind if the root type cannot be found and the function returns
    // early.
    buf[0] = 0;

    u32 type_id = spec->root_type_id;
    const btf_type* t = btf_type_by_id(spec->btf, type_id);
    if (!t)
        return 0;
    const char* s = name_of(spec->btf, t->name_off);
    append(snprintf(at(), rest(), "<%s> [%u] %s %s", bpf_core_relo_kind_str(spec->relo_kind), type_id,
                    btf_type_str(t), str_is_empty(s) ? "<anon>" : s));

    if (is_type_kind(spec->relo_kind))
        return int(len);

    if (is_enumval_kind(spec->relo_kind)) {
        t = skip_mods_and_typedefs(spec->btf, type_id, nullptr);
        if (!t || !is_any_enum(t))
            return int(len);
        u32 idx = spec->raw_spec[0];
        if (btf_kind(t) == BTF_KIND_ENUM) {
            const btf_enum* e = btf_type_enum(t) + idx;
            s = name_of(spec->btf, e->name_off);
            // The kind flag of an enum says that its values are signed, which selects the
            // conversion.
            append(snprintf(at(), rest(), btf_kind_flag(t) ? "::%s = %d" : "::%s = %u", s, e->val));
        } else {
            const btf_enum64* e = btf_type_enum64(t) + idx;
            s = name_of(spec->btf, e->name_off);
            u64 v = (u64(e->val_hi32) << 32) | e->val_lo32;
            if (btf_kind_flag(t))
                append(snprintf(at(), rest(), "::%s = %lld", s, (long long)s64(v)));
            else
                append(snprintf(at(), rest(), "::%s = %llu", s, (unsigned long long)v));
        }
        return int(len);
    }

    if (is_field_kind(spec->relo_kind)) {
        for (int i = 0; i < spec->len; i++) {
            if (spec->spec[i].name)
                append(snprintf(at(), rest(), ".%s", spec->spec[i].name));
            else if (i > 0 || spec->spec[i].idx > 0)
                append(snprintf(at(), rest(), "[%u]", spec->spec[i].idx));
        }
        append(snprintf(at(), rest(), " ("));
        for (int i = 0; i < spec->raw_len; i++)
            append(snprintf(at(), rest(), "%s%d", i == 0 ? "" : ":", spec->raw_spec[i]));
        // The digit after the point is the bit inside the byte, so bit 37 prints as 4.5.
        if (spec->bit_offset % 8)
            append(snprintf(at(), rest(), " @ offset %u.%u)", spec->bit_offset / 8, spec->bit_offset % 8));
        else
            append(snprintf(at(), rest(), " @ offset %u)", spec->bit_offset / 8));
    }
    return int(len);
}

// ---- Compatibility and matching -----------------------------------------------------------------------

namespace {

// A loose test for the type of a matched member. Structs and unions are accepted against each
// other without looking inside, since later steps of the path find members by name. Integer width
// and sign are ignored as well; bpf_core_calc_relo judges whether a load may change its width.
int fields_are_compat(const struct btf* lb, u32 lid, const struct btf* tb, u32 tid)
{
    for (int depth = 0; depth <= MAX_RESOLVE_DEPTH; depth++) {
        const btf_type* lt = skip_mods_and_typedefs(lb, lid, &lid);
        const btf_type* tt = skip_mods_and_typedefs(tb, tid, &tid);
        if (!lt || !tt)
            return -EINVAL;
        if (is_composite(lt) && is_composite(tt))
            return 1;
        if (!kinds_core_compat(lt, tt))
            return 0;
        switch (btf_kind(lt)) {
        case BTF_KIND_PTR:
        case BTF_KIND_FLOAT:
            return 1;
        case BTF_KIND_FWD:
        case BTF_KIND_ENUM64:
        case BTF_KIND_ENUM: {
            const char* ln = name_of(lb, lt->name_off);
            const char* tn = name_of(tb, tt->name_off);
            if (!ln || !tn)
                return 0;
            // An anonymous type on either side is accepted; two named ones must agree apart from
            // the flavour suffix.
            return bpf_core_essential_name_len(ln) == 0 || bpf_core_essential_name_len(tn) == 0 ||
                   essential_names_equal(ln, tn);
        }
        case BTF_KIND_INT:
            return int_offset(lt) == 0 && int_offset(tt) == 0;
        case BTF_KIND_ARRAY:
            // Array lengths are not compared, just the element types on the next turn, so int[4]
            // is compatible with int[8]. spec_match does the bounds check for the index actually
            // used.
            lid = btf_type_array(lt)->type;
            tid = btf_type_array(tt)->type;
            continue;
        default:
            return 0;
        }
    }
    return -EINVAL;
}

// Looks up the local member's name in the target struct, descending into anonymous members, and
// adds the path it finds to spec. A hit appends one named step but possibly several raw indexes.
// next_targ_id receives the member's type, from which spec_match takes the next step.
int match_member(const struct btf* lb, const bpf_core_access_step* local_acc, const struct btf* tb, u32 targ_id,
                 bpf_core_spec* spec, u32* next_targ_id, int depth)
{
    if (depth > MAX_RESOLVE_DEPTH)
        return -EINVAL;
    const btf_type* local_type = btf_type_by_id(lb, local_acc->type_id);
    if (!local_type)
        return -EINVAL;
    const btf_member* local_member = btf_type_member(local_type) + local_acc->idx;
    const char* local_name = name_of(lb, local_member->name_off);

    const btf_type* targ_type = skip_mods_and_typedefs(tb, targ_id, &targ_id);
    if (!targ_type)
        return -EINVAL;
    // A path cannot go on by member name through anything but a struct or union, which makes this
    // a mismatch and not an error.
    if (!is_composite(targ_type))
        return 0;

    const btf_member* m = btf_type_member(targ_type);
    for (u32 i = 0; i < btf_vlen(targ_type); i++, m++) {
        u32 bit_offset = btf_member_bit_offset(targ_type, m);
        if (spec->raw_len == BPF_CORE_SPEC_MAX_LEN)
            return -E2BIG;
        // The offset and raw index are added before the member is examined, so a nested call can
        // build on them. They are taken off again at the end of the turn when the member is not
        // the one.
        spec->bit_offset += bit_offset;
        spec->raw_spec[spec->raw_len++] = int(i);

        const char* targ_name = name_of(tb, m->name_off);
        if (str_is_empty(targ_name)) {
            // Any non-zero result ends the search, both a hit and an error. A 0 means that this
            // anonymous member did not supply the field, and the scan goes on with its siblings.
            int found = match_member(lb, local_acc, tb, m->type, spec, next_targ_id, depth + 1);
            if (found)
                return found;
        } else if (local_name && strcmp(local_name, targ_name) == 0) {
            if (spec->len == BPF_CORE_SPEC_MAX_LEN)
                return -E2BIG;
            bpf_core_access_step* acc = &spec->spec[spec->len++];
            acc->type_id = targ_id;
            acc->idx = i;
            acc->name = targ_name;
            *next_targ_id = m->type;
            // Once the name is found the scan of this struct is over whatever the types say; an
            // incompatible type takes the named step back and reports no match.
            int found = fields_are_compat(lb, local_member->type, tb, m->type);
            if (!found)
                spec->len--;
            return found;
        }
        spec->bit_offset -= bit_offset;
        spec->raw_len--;
    }
    return 0;
}

// Decides whether two types have the same shape, following pointers, arrays and function
// prototypes but not struct members. level limits how deep prototypes may nest through their
// parameters: when it reaches 0, another prototype with parameters gives -EINVAL, which bounds the
// recursion.
int types_are_compat(const struct btf* lb, u32 lid, const struct btf* tb, u32 tid, int level)
{
    const btf_type* lt = btf_type_by_id(lb, lid);
    const btf_type* tt = btf_type_by_id(tb, tid);
    if (!lt || !tt)
        return -EINVAL;
    if (!kinds_core_compat(lt, tt))
        return 0;

    // Bounds the walk along one chain of pointers, arrays and return types, which could otherwise
    // be circular in malformed type data.
    for (int depth = 32; --depth >= 0;) {
        lt = skip_mods_and_typedefs(lb, lid, &lid);
        tt = skip_mods_and_typedefs(tb, tid, &tid);
        if (!lt || !tt)
            return -EINVAL;
        if (!kinds_core_compat(lt, tt))
            return 0;
        switch (btf_kind(lt)) {
        case BTF_KIND_UNKN:
        case BTF_KIND_STRUCT:
        case BTF_KIND_UNION:
        case BTF_KIND_ENUM:
        case BTF_KIND_FWD:
        case BTF_KIND_ENUM64:
            // Two structs, unions or enums are compatible by kind alone; their members and
            // enumerators are not looked at.
            return 1;
        case BTF_KIND_INT:
            return int_offset(lt) == 0 && int_offset(tt) == 0;
        case BTF_KIND_PTR:
            lid = lt->type;
            tid = tt->type;
            continue;
        case BTF_KIND_ARRAY:
            lid = btf_type_array(lt)->type;
            tid = btf_type_array(tt)->type;
            continue;
        // The number of parameters must agree and each pair must be compatible. The return types
        // are then compared by another turn of the loop, which costs no recursion.
        case BTF_KIND_FUNC_PROTO: {
            if (btf_vlen(lt) != btf_vlen(tt))
                return 0;
            const btf_param* lp = btf_type_params(lt);
            const btf_param* tp = btf_type_params(tt);
            for (u32 i = 0; i < btf_vlen(lt); i++) {
                if (level <= 0)
                    return -EINVAL;
                int err = types_are_compat(lb, lp[i].type, tb, tp[i].type, level - 1);
                if (err <= 0)
                    return err;
            }
            lid = lt->type;
            tid = tt->type;
            continue;
        }
        default:
            return 0;
        }
    }
    return -EINVAL;
}

// Requires that each local enumerator has a target enumerator of the same essential name. Numeric
// values are not compared, and the target may have extra enumerators, but the storage size must be
// equal.
bool enums_match(const struct btf* lb, const btf_type* lt, const struct btf* tb, const btf_type* tt)
{
    if (lt->size != tt->size || btf_vlen(tt) < btf_vlen(lt))
        return false;
    for (u32 i = 0; i < btf_vlen(lt); i++) {
        bool matched = false;
        for (u32 j = 0; j < btf_vlen(tt) && !matched; j++)
            matched = bpf_core_names_match(lb, enum_name_off(lt, i), tb, enum_name_off(tt, j));
        if (!matched)
            return false;
    }
    return true;
}

// Stricter than types_are_compat: names must agree at every step, and struct members are compared
// when the struct is reached by value. level drops by one for each descent into a member or
// parameter. Starting from 2, the members of the root are compared at level 1, and a by-value
// struct there whose members would need level 0 gives -EINVAL.
int types_match(const struct btf* lb, u32 lid, const struct btf* tb, u32 tid, bool behind_ptr, int level)
{
    if (level <= 0)
        return -EINVAL;
    for (int depth = 32; --depth >= 0;) {
        const btf_type* lt = skip_mods_and_typedefs(lb, lid, &lid);
        const btf_type* tt = skip_mods_and_typedefs(tb, tid, &tid);
        if (!lt || !tt)
            return -EINVAL;
        // Compared after typedefs are removed, so typedef names play no part. Pointers, arrays and
        // prototypes carry no name, and two empty names match.
        if (!bpf_core_names_match(lb, lt->name_off, tb, tt->name_off))
            return 0;
        u32 lk = btf_kind(lt), tk = btf_kind(tt);
        switch (lk) {
        case BTF_KIND_UNKN:
            return tk == BTF_KIND_UNKN;
        case BTF_KIND_FWD: {
            // On a forward declaration the kind flag is set for a union and clear for a struct.
            bool lf = btf_kind_flag(lt);
            // Behind a pointer a forward declaration may stand for the full type, because just the
            // pointer is stored. By value it matches nothing but another forward declaration of
            // the same sort.
            if (behind_ptr) {
                if (tk == BTF_KIND_FWD)
                    return lf == btf_kind_flag(tt);
                if (tk == BTF_KIND_STRUCT)
                    return !lf;
                if (tk == BTF_KIND_UNION)
                    return lf;
                return 0;
            }
            return tk == BTF_KIND_FWD && lf == btf_kind_flag(tt);
        }
        case BTF_KIND_ENUM:
        case BTF_KIND_ENUM64:
            return is_any_enum(tt) && enums_match(lb, lt, tb, tt);
        case BTF_KIND_STRUCT:
        case BTF_KIND_UNION: {
            // Behind a pointer the kind and the name already compared are enough. This also ends
            // the walk for self-referencing types such as list nodes.
            if (behind_ptr) {
                if (tk == lk)
                    return 1;
                if (tk != BTF_KIND_FWD)
                    return 0;
                return btf_kind_flag(tt) == (lk == BTF_KIND_UNION);
            }
            // The target may have more members than the local type but not fewer.
            if (tk != lk || btf_vlen(tt) < btf_vlen(lt))
                return 0;
            const btf_member* lm = btf_type_member(lt);
            // Members are looked up by name, not by position, so reordered or added members in the
            // kernel do not prevent a match. Two unnamed members match by name too, so the scan
            // goes on to the next one when the types of a pair differ.
            for (u32 i = 0; i < btf_vlen(lt); i++, lm++) {
                bool matched = false;
                const btf_member* tm = btf_type_member(tt);
                for (u32 j = 0; j < btf_vlen(tt); j++, tm++) {
                    if (!bpf_core_names_match(lb, lm->name_off, tb, tm->name_off))
                        continue;
                    int err = types_match(lb, lm->type, tb, tm->type, behind_ptr, level - 1);
                    if (err < 0)
                        return err;
                    if (err > 0) {
                        matched = true;
                        break;
                    }
                }
                if (!matched)
                    return 0;
            }
            return 1;
        }
        case BTF_KIND_INT:
            // Unlike the compatibility test, width and sign must both be equal.
            return tk == BTF_KIND_INT && lt->size == tt->size &&
                   (int_encoding(lt) & BTF_INT_SIGNED) == (int_encoding(tt) & BTF_INT_SIGNED);
        case BTF_KIND_PTR:
            if (tk != BTF_KIND_PTR)
                return 0;
            lid = lt->type;
            tid = tt->type;
            // Stays set for the rest of this walk and is passed on to parameters, so any struct
            // reached after a pointer is compared by kind and name alone.
            behind_ptr = true;
            continue;
        case BTF_KIND_ARRAY:
            if (tk != BTF_KIND_ARRAY || btf_type_array(lt)->nelems != btf_type_array(tt)->nelems)
                return 0;
            lid = btf_type_array(lt)->type;
            tid = btf_type_array(tt)->type;
            continue;
        case BTF_KIND_FUNC_PROTO: {
            if (tk != BTF_KIND_FUNC_PROTO || btf_vlen(lt) != btf_vlen(tt))
                return 0;
            const btf_param* lp = btf_type_params(lt);
            const btf_param* tp = btf_type_params(tt);
            for (u32 i = 0; i < btf_vlen(lt); i++) {
                int err = types_match(lb, lp[i].type, tb, tp[i].type, behind_ptr, level - 1);
                if (err <= 0)
                    return err;
            }
            lid = lt->type;
            tid = tt->type;
            continue;
        }
        default:
            return 0;
        }
    }
    return -EINVAL;
}

// Matches the local path against one candidate, building its target path.
int spec_match(const bpf_core_spec* local_spec, const struct btf* tb, u32 targ_id, bpf_core_spec* targ_spec)
{
    memset(targ_spec, 0, sizeof(*targ_spec));
    targ_spec->btf = tb;
    targ_spec->root_type_id = targ_id;
    targ_spec->relo_kind = local_spec->relo_kind;

    // With no path to walk, targ_spec holds nothing but the root, and the verdict on the two root
    // types is the whole result.
    if (is_type_kind(local_spec->relo_kind)) {
        if (local_spec->relo_kind == BPF_CORE_TYPE_MATCHES)
            return bpf_core_types_match(local_spec->btf, local_spec->root_type_id, tb, targ_id);
        return bpf_core_types_are_compat(local_spec->btf, local_spec->root_type_id, tb, targ_id);
    }

    const bpf_core_access_step* local_acc = &local_spec->spec[0];
    bpf_core_access_step* targ_acc = &targ_spec->spec[0];

    // An enumerator is found by its essential name, so it may sit at another position in the
    // kernel's enum. The target's own index is recorded, and calc_enumval_relo reads the value
    // through it.
    if (is_enumval_kind(local_spec->relo_kind)) {
        const btf_type* t = skip_mods_and_typedefs(tb, targ_id, &targ_id);
        if (!t || !is_any_enum(t))
            return 0;
        for (u32 i = 0; i < btf_vlen(t); i++) {
            const char* tn = enum_name(tb, t, i);
            if (!tn || !local_acc->name || !essential_names_equal(local_acc->name, tn))
                continue;
            targ_acc->type_id = targ_id;
            targ_acc->idx = i;
            targ_acc->name = tn;
            targ_spec->len++;
            targ_spec->raw_spec[targ_spec->raw_len++] = int(i);
            return 1;
        }
        return 0;
    }

    if (!is_field_kind(local_spec->relo_kind))
        return -EINVAL;

    // Both step pointers advance together. This holds because a named step and an array step each
    // append exactly one entry to targ_spec->spec, however many raw indexes they add.
    for (int i = 0; i < local_spec->len; i++, local_acc++, targ_acc++) {
        if (local_acc->name) {
            int matched = match_member(local_spec->btf, local_acc, tb, targ_id, targ_spec, &targ_id, 0);
            if (matched <= 0)
                return matched;
        } else {
            // For the first step the root already is the element type. Later array steps have to
            // find an array in the target and move on to its element type.
            if (i > 0) {
                const btf_type* a = skip_mods_and_typedefs(tb, targ_id, &targ_id);
                if (!a)
                    return -EINVAL;
                if (btf_kind(a) != BTF_KIND_ARRAY)
                    return 0;
                const btf_array* arr = btf_type_array(a);
                bool flex = is_flex_arr(tb, targ_acc - 1, arr);
                // The index comes from the program's types, so it is checked against the kernel's
                // own array length. An index of 6 into an array the kernel declares with 4
                // elements is a mismatch.
                if (!flex && local_acc->idx >= arr->nelems)
                    return 0;
                if (!skip_mods_and_typedefs(tb, arr->type, &targ_id))
                    return -EINVAL;
            }
            if (targ_spec->raw_len == BPF_CORE_SPEC_MAX_LEN)
                return -E2BIG;
            targ_acc->type_id = targ_id;
            targ_acc->idx = local_acc->idx;
            targ_acc->name = nullptr;
            targ_spec->len++;
            targ_spec->raw_spec[targ_spec->raw_len++] = int(local_acc->idx);

            // The target's element size is used, so the same index can give another offset: index
            // 2 adds 256 bits with 16-byte elements and 384 bits with 24-byte ones.
            s64 sz = resolve_size(tb, targ_id);
            if (sz < 0)
                return int(sz);
            targ_spec->bit_offset += u32(u64(local_acc->idx) * u64(sz) * 8);
        }
    }
    return 1;
}

}  // namespace

// An anonymous type or member matches just another anonymous one. A name offset that cannot be
// resolved on either side is no match, not an error.
bool bpf_core_names_match(const struct btf* lb, u32 local_name_off, const struct btf* tb, u32 targ_name_off)
{
    const char* ln = name_of(lb, local_name_off);
    const char* tn = name_of(tb, targ_name_off);
    if (!ln || !tn)
        return false;
    if (!tn[0])
        return !ln[0];
    return essential_names_equal(ln, tn);
}

// A prototype whose parameters are prototypes again is still followed; one more level that has
// parameters gives -EINVAL.
int bpf_core_types_are_compat(const struct btf* lb, u32 lid, const struct btf* tb, u32 tid)
{
    return types_are_compat(lb, lid, tb, tid, 2);
}

// Starts outside any pointer, so a struct root is compared member by member.
int bpf_core_types_match(const struct btf* lb, u32 lid, const struct btf* tb, u32 tid)
{
    return types_match(lb, lid, tb, tid, false, 2);
}

// ---- Values --------------------------------------------------------------------------------------------

namespace {

// Passed from the calc_ helpers to bpf_core_calc_relo to say that no target exists. It is turned
// into res->poison there and must not be returned for a real failure, which would then be taken
// for a missing field.
constexpr int CORE_POISON = -EUCLEAN;

// Run once on the local path for the value the instruction should hold now and once on the target
// path for the value to write. A null spec means that nothing matched. The second run passes a
// null validate, since only the local side decides whether the old value is checked.
int calc_field_relo(bpf_verifier_log* log, const bpf_core_relo* relo, int relo_idx, const bpf_core_spec* spec,
                    u64* val, u32* field_sz, u32* type_id, bool* validate, bool big_endian)
{
    // Comes before the null test because existence is the one field question that a missing target
    // still answers, with 0.
    if (relo->kind == BPF_CORE_FIELD_EXISTS) {
        *val = spec ? 1 : 0;
        return 0;
    }
    if (!spec)
        return CORE_POISON;

    // The last step decides what is being described: a named step is a struct member, an unnamed
    // one an array element or the root itself.
    const bpf_core_access_step* acc = &spec->spec[spec->len - 1];
    const btf_type* t = btf_type_by_id(spec->btf, acc->type_id);
    if (!t)
        return -EINVAL;
    u32 insn_idx = relo->insn_off / 8;

    if (!acc->name) {
        s64 sz = resolve_size(spec->btf, acc->type_id);
        if (sz < 0)
            return -EINVAL;
        // An element or root has an offset and a size but no member record, and the signedness and
        // shift kinds are refused below.
        if (relo->kind == BPF_CORE_FIELD_BYTE_OFFSET) {
            *val = spec->bit_offset / 8;
            *field_sz = u32(sz);
            *type_id = acc->type_id;
        } else if (relo->kind == BPF_CORE_FIELD_BYTE_SIZE) {
            *val = u64(sz);
        } else {
            core_log(log, "prog '%s': relo %d at insn #%d can't be applied to array access\n", PROG_NAME, relo_idx,
                     int(insn_idx));
            return -EINVAL;
        }
        if (validate)
            *validate = true;
        return 0;
    }

    const btf_member* m = btf_type_member(t) + acc->idx;
    u32 field_type_id = m->type;
    u32 bit_off = spec->bit_offset;
    u32 bit_sz = btf_member_bitfield_size(t, m);
    bool bitfield = bit_sz > 0;
    const btf_type* mt = skip_mods_and_typedefs(spec->btf, field_type_id, &field_type_id);
    if (!mt)
        return -EINVAL;

    u32 byte_sz, byte_off;
    // Chooses an aligned load that covers the whole bit-field, starting with the size of its
    // declared type. For 5 bits at bit offset 37 in an int, byte_off is 37 / 8 / 4 * 4 = 4, and
    // the field ends 10 bits into that word, so 4 bytes are enough.
    if (bitfield) {
        byte_sz = mt->size;
        if (!byte_sz)
            return -EINVAL;
        byte_off = bit_off / 8 / byte_sz * byte_sz;
        // A field that crosses the end of its unit needs a wider load. With 5 bits at offset 30
        // and 4 bytes, 35 exceeds 32, so the size doubles to 8 at offset 0. Beyond 8 bytes there
        // is no single load, and the record fails.
        while (bit_off + bit_sz - byte_off * 8 > byte_sz * 8) {
            if (byte_sz >= 8) {
                core_log(log, "prog '%s': relo %d at insn #%d can't be satisfied for bitfield\n", PROG_NAME,
                         relo_idx, int(insn_idx));
                return -E2BIG;
            }
            byte_sz *= 2;
            byte_off = bit_off / 8 / byte_sz * byte_sz;
        }
    } else {
        s64 sz = resolve_size(spec->btf, field_type_id);
        if (sz < 0)
            return -EINVAL;
        byte_sz = u32(sz);
        byte_off = spec->bit_offset / 8;
        bit_sz = byte_sz * 8;
    }

    // The compiler may have loaded a bit-field with another width, which changes the offset, size
    // and left shift it wrote, so those are not compared with the instruction. Signedness and the
    // right shift do not depend on the load and turn the check on again below.
    if (validate)
        *validate = !bitfield;

    switch (relo->kind) {
    case BPF_CORE_FIELD_BYTE_OFFSET:
        *val = byte_off;
        // For a bit-field the size stays 0. When both sides are bit-fields the sizes then compare
        // equal and the instruction keeps its width.
        if (!bitfield) {
            *field_sz = byte_sz;
            *type_id = field_type_id;
        }
        break;
    case BPF_CORE_FIELD_BYTE_SIZE:
        *val = byte_sz;
        break;
    case BPF_CORE_FIELD_SIGNED:
        *val = (is_any_enum(mt) && btf_kind_flag(mt)) ||
               (btf_kind(mt) == BTF_KIND_INT && (int_encoding(mt) & BTF_INT_SIGNED));
        if (validate)
            *validate = true;
        break;
    // The left shift moves the field's top bit to bit 63 of the register. For the 5 bits at offset
    // 37 read by a 4-byte load at 4, little endian gives 64 - (42 - 32) = 54 and big endian (8 -
    // 4) * 8 + (37 - 32) = 37.
    case BPF_CORE_FIELD_LSHIFT_U64:
        if (big_endian)
            *val = (8 - byte_sz) * 8 + (bit_off - byte_off * 8);
        else
            *val = 64 - (bit_off + bit_sz - byte_off * 8);
        break;
    // Brings the field down to bit 0 after the left shift: 5 bits need 64 - 5 = 59. Whether that
    // shift is signed is the program's choice, made through BPF_CORE_FIELD_SIGNED.
    case BPF_CORE_FIELD_RSHIFT_U64:
        *val = 64 - bit_sz;
        if (validate)
            *validate = true;
        break;
    default:
        return -EOPNOTSUPP;
    }
    return 0;
}

int calc_type_relo(const bpf_core_relo* relo, const bpf_core_spec* spec, u64* val, bool* validate)
{
    // Type relocations are never poisoned: a type that was not found has id 0, size 0 and does not
    // exist, which the program can test for.
    if (!spec) {
        *val = 0;
        return 0;
    }
    switch (relo->kind) {
    case BPF_CORE_TYPE_ID_TARGET:
        *val = spec->root_type_id;
        // Type ids can be renumbered when the program is linked, so the id held by the instruction
        // may no longer equal the one in the record and is not compared.
        if (validate)
            *validate = false;
        break;
    case BPF_CORE_TYPE_EXISTS:
    case BPF_CORE_TYPE_MATCHES:
        *val = 1;
        break;
    case BPF_CORE_TYPE_SIZE: {
        s64 sz = resolve_size(spec->btf, spec->root_type_id);
        if (sz < 0)
            return -EINVAL;
        *val = u64(sz);
        break;
    }
    case BPF_CORE_TYPE_ID_LOCAL:
        *val = spec->root_type_id;
        break;
    default:
        return -EOPNOTSUPP;
    }
    return 0;
}

// Existence is answered even without a target, while a value without one is poisoned, because no
// number could stand for a missing enumerator.
int calc_enumval_relo(const bpf_core_relo* relo, const bpf_core_spec* spec, u64* val)
{
    switch (relo->kind) {
    case BPF_CORE_ENUMVAL_EXISTS:
        *val = spec ? 1 : 0;
        return 0;
    case BPF_CORE_ENUMVAL_VALUE: {
        if (!spec)
            return CORE_POISON;
        const btf_type* t = btf_type_by_id(spec->btf, spec->spec[0].type_id);
        if (!t || !is_any_enum(t))
            return -EINVAL;
        u32 idx = spec->spec[0].idx;
        // A 32-bit value is widened with its sign, so -1 becomes 0xffffffffffffffff. This is the
        // form bpf_core_patch_insn gives an ALU immediate before it compares the two.
        if (btf_kind(t) == BTF_KIND_ENUM) {
            *val = u64(s64(btf_type_enum(t)[idx].val));
        } else {
            const btf_enum64* e = btf_type_enum64(t) + idx;
            *val = (u64(e->val_hi32) << 32) | e->val_lo32;
        }
        return 0;
    }
    default:
        return -EOPNOTSUPP;
    }
}

}  // namespace

// Computes the old value from local_spec and the new one from targ_spec, which may be null when
// nothing matched. A missing target is no error here: it returns 0 with res->poison set, and the
// caller must look at that flag before using new_val.
int bpf_core_calc_relo(bpf_verifier_log* log, const bpf_core_relo* relo, int relo_idx,
                       const bpf_core_spec* local_spec, const bpf_core_spec* targ_spec, bpf_core_relo_result* res,
                       bool big_endian)
{
    *res = {};
    // The default for kinds whose helper says nothing about it; the helpers clear it where the old
    // value is not reliable.
    res->validate = true;
    int err = -EOPNOTSUPP;

    if (is_field_kind(relo->kind)) {
        err = calc_field_relo(log, relo, relo_idx, local_spec, &res->orig_val, &res->orig_sz, &res->orig_type_id,
                              &res->validate, big_endian);
        if (!err)
            err = calc_field_relo(log, relo, relo_idx, targ_spec, &res->new_val, &res->new_sz, &res->new_type_id,
                                  nullptr, big_endian);
        if (!err && res->orig_sz != res->new_sz) {
            // A load or store may change its width only where the value
            // means the same at either width.
            const btf_type* ot = skip_mods_and_typedefs(local_spec->btf, res->orig_type_id, nullptr);
            const btf_type* nt = targ_spec ? skip_mods_and_typedefs(targ_spec->btf, res->new_type_id, nullptr) : nullptr;
            // An unsigned int that grew from 4 to 8 bytes passes. The same change to a signed int
            // does not, because a narrower load fills the upper half with zeros and would lose the
            // sign.
            bool ok = false;
            if (ot && nt && btf_kind(ot) == BTF_KIND_PTR && btf_kind(nt) == BTF_KIND_PTR)
                ok = true;
            else if (ot && nt && btf_kind(ot) == BTF_KIND_INT && btf_kind(nt) == BTF_KIND_INT &&
                     int_encoding(ot) != BTF_INT_SIGNED && int_encoding(nt) != BTF_INT_SIGNED)
                ok = true;
            // Recorded, not returned as an error, because it matters for loads and stores alone.
            // An ALU instruction that holds the offset as a number can still be patched.
            res->fail_memsz_adjust = !ok;
        }
    } else if (is_type_kind(relo->kind)) {
        err = calc_type_relo(relo, local_spec, &res->orig_val, &res->validate);
        if (!err)
            err = calc_type_relo(relo, targ_spec, &res->new_val, nullptr);
    } else if (is_enumval_kind(relo->kind)) {
        err = calc_enumval_relo(relo, local_spec, &res->orig_val);
        if (!err)
            err = calc_enumval_relo(relo, targ_spec, &res->new_val);
    }

    if (err == CORE_POISON) {
        res->poison = true;
        err = 0;
    } else if (err == -EOPNOTSUPP) {
        core_log(log, "prog '%s': relo #%d: unrecognized CO-RE relocation %s (%d) at insn #%d\n", PROG_NAME,
                 relo_idx, bpf_core_relo_kind_str(relo->kind), int(relo->kind), int(relo->insn_off / 8));
    }
    return err;
}

// Compares the local path with each candidate and demands that all matches agree on the result.
// specs_scratch must have room for three specs: the local one, the candidate under test and the
// first match. The list in cands is shortened in place to the matches.
int bpf_core_calc_relo_insn(bpf_verifier_log* log, const bpf_core_relo* relo, int relo_idx,
                            const struct btf* local_btf, bpf_core_cand_list* cands, bpf_core_spec* specs_scratch,
                            bpf_core_relo_result* targ_res)
{
    bpf_core_spec* local_spec = &specs_scratch[0];
    bpf_core_spec* cand_spec = &specs_scratch[1];
    bpf_core_spec* targ_spec = &specs_scratch[2];
    char spec_buf[256];

    u32 local_id = relo->type_id;
    const btf_type* local_type = btf_type_by_id(local_btf, local_id);
    if (!local_type)
        return -EINVAL;
    const char* local_name = name_of(local_btf, local_type->name_off);
    if (!local_name)
        return -EINVAL;

    int err = bpf_core_parse_spec(log, local_btf, relo, local_spec);
    if (err) {
        const char* s = name_of(local_btf, relo->access_str_off);
        // Whatever the parser returned, the caller sees -EINVAL; the original code appears in the
        // log alone.
        core_log(log, "prog '%s': relo #%d: parsing [%d] %s %s + %s failed: %d\n", PROG_NAME, relo_idx,
                 int(local_id), btf_type_str(local_type), str_is_empty(local_name) ? "<anon>" : local_name,
                 s ? s : "<?>", err);
        return -EINVAL;
    }
    bpf_core_format_spec(spec_buf, sizeof(spec_buf), local_spec);
    core_log(log, "prog '%s': relo #%d: %s\n", PROG_NAME, relo_idx, spec_buf);

    // The local id is known without asking the kernel, so no candidates are needed, and
    // bpf_core_apply does not collect any for this kind.
    if (relo->kind == BPF_CORE_TYPE_ID_LOCAL) {
        *targ_res = {};
        targ_res->validate = false;
        targ_res->orig_val = targ_res->new_val = local_spec->root_type_id;
        return 0;
    }

    // Candidates are found by name, so an unnamed root has nothing to be matched by.
    if (str_is_empty(local_name)) {
        core_log(log, "prog '%s': relo #%d: <%s> (%d) relocation doesn't support anonymous types\n", PROG_NAME,
                 relo_idx, bpf_core_relo_kind_str(relo->kind), int(relo->kind));
        return -EOPNOTSUPP;
    }

    int j = 0;
    for (int i = 0; i < cands->len; i++) {
        err = spec_match(local_spec, cands->cands[i].btf, cands->cands[i].id, cand_spec);
        // Broken type data in one candidate fails the whole record; it is not treated as a
        // candidate that does not match.
        if (err < 0) {
            bpf_core_format_spec(spec_buf, sizeof(spec_buf), cand_spec);
            core_log(log, "prog '%s': relo #%d: error matching candidate #%d %s: %d\n ", PROG_NAME, relo_idx, i,
                     spec_buf, err);
            return err;
        }
        bpf_core_format_spec(spec_buf, sizeof(spec_buf), cand_spec);
        core_log(log, "prog '%s': relo #%d: %s candidate #%d %s\n", PROG_NAME, relo_idx,
                 err ? "matching" : "non-matching", i, spec_buf);
        if (err == 0)
            continue;

        bpf_core_relo_result cand_res;
        // Bit-field shifts in the order of the machine the program runs on.
        err = bpf_core_calc_relo(log, relo, relo_idx, local_spec, cand_spec, &cand_res, cpu_is_big_endian);
        if (err)
            return err;

        // The first match becomes the reference for the others. Two kernel types of the same name
        // that both put the field at bit 128 are accepted, but 128 against 192 leaves no way to
        // choose and is refused.
        if (j == 0) {
            *targ_res = cand_res;
            *targ_spec = *cand_spec;
        } else if (cand_spec->bit_offset != targ_spec->bit_offset) {
            core_log(log, "prog '%s': relo #%d: field offset ambiguity: %u != %u\n", PROG_NAME, relo_idx,
                     cand_spec->bit_offset, targ_spec->bit_offset);
            return -EINVAL;
        }
        // Equal offsets are not enough: the size or an enumerator's value may still differ between
        // two candidates, and each of them would need another instruction.
        if (j > 0 && (cand_res.poison != targ_res->poison || cand_res.new_val != targ_res->new_val)) {
            core_log(log, "prog '%s': relo #%d: relocation decision ambiguity: %s %llu != %s %llu\n", PROG_NAME,
                     relo_idx, cand_res.poison ? "failure" : "success", (unsigned long long)cand_res.new_val,
                     targ_res->poison ? "failure" : "success", (unsigned long long)targ_res->new_val);
            return -EINVAL;
        }
        // Matches move to the front of the array. j never exceeds i, so no candidate is
        // overwritten before it has been examined.
        cands->cands[j++] = cands->cands[i];
    }
    cands->len = j;

    // Having no match is a normal outcome. The null target turns existence and type kinds into 0
    // and the others into poison, so a program may guard an access with an existence check.
    if (j == 0) {
        core_log(log, "prog '%s': relo #%d: no matching targets found\n", PROG_NAME, relo_idx);
        err = bpf_core_calc_relo(log, relo, relo_idx, local_spec, nullptr, targ_res, cpu_is_big_endian);
        if (err)
            return err;
    }
    return 0;
}

// ---- Patching ------------------------------------------------------------------------------------------

namespace {

// With src_reg 0 the call is a call of a helper by number, not of another BPF function. The unused
// fields are cleared because nothing of the old instruction may remain in them.
void poison_insn(bpf_verifier_log* log, int relo_idx, int insn_idx, bpf_insn* insn)
{
    core_log(log, "prog '%s': relo #%d: substituting insn #%d w/ invalid insn\n", PROG_NAME, relo_idx, insn_idx);
    insn->code = OP_CALL;
    insn->dst_reg = 0;
    insn->src_reg = 0;
    insn->off = 0;
    insn->imm = BPF_CORE_POISON_HELPER;
}

int size_to_bytes(u8 size_bits)
{
    switch (size_bits) {
    case 0x00: return 4;
    case 0x08: return 2;
    case 0x10: return 1;
    default: return 8;
    }
}

// Returns -1 for sizes that no single load or store can have, such as 3 or 16, so the caller can
// refuse them.
int bytes_to_size(u32 bytes)
{
    switch (bytes) {
    case 1: return 0x10;
    case 2: return 0x08;
    case 4: return 0x00;
    case 8: return 0x18;
    default: return -1;
    }
}

}  // namespace

// Rewrites the one place where this instruction class can hold the value: the immediate of an ALU
// instruction, the offset of a load or store, or both immediates of a 64-bit load. insns_left
// counts the instructions from this one to the end of the program. An instruction of another form
// is reported and gives -EINVAL.
int bpf_core_patch_insn(bpf_verifier_log* log, bpf_insn* insns, int insn_idx, const bpf_core_relo*, int relo_idx,
                        const bpf_core_relo_result* res, u32 insns_left)
{
    bpf_insn* insn = &insns[insn_idx];
    u8 cls = BPF_CLASS(insn->code);
    u64 orig_val = res->orig_val;
    u64 new_val = res->new_val;

    switch (cls) {
    case CLS_ALU:
    case CLS_ALU64: {
        // With a register operand there is no immediate to hold the value, so this goes to the
        // error at the end.
        if (insn->code & SRC_X)
            break;
        if (res->poison) {
            poison_insn(log, relo_idx, insn_idx, insn);
            return 0;
        }
        u64 imm = u64(s64(insn->imm));
        // If the instruction does not hold the value the local types predict, the record does not
        // describe this instruction, and patching it would corrupt unrelated code.
        if (res->validate && imm != orig_val) {
            core_log(log, "prog '%s': relo #%d: unexpected insn #%d (ALU/ALU64) value: got %u, exp %llu -> %llu\n",
                     PROG_NAME, relo_idx, insn_idx, u32(insn->imm), (unsigned long long)orig_val,
                     (unsigned long long)new_val);
            return -EINVAL;
        }
        // The immediate has 32 bits, so just the low half of the new value is stored.
        insn->imm = int(u32(new_val));
        core_log(log, "prog '%s': relo #%d: patched insn #%d (ALU/ALU64) imm %llu -> %llu\n", PROG_NAME, relo_idx,
                 insn_idx, (unsigned long long)imm, (unsigned long long)new_val);
        return 0;
    }
    case CLS_LDX:
    case CLS_ST:
    case CLS_STX: {
        if (res->poison) {
            poison_insn(log, relo_idx, insn_idx, insn);
            return 0;
        }
        u64 off = u64(s64(insn->off));
        if (res->validate && off != orig_val) {
            core_log(log, "prog '%s': relo #%d: unexpected insn #%d (LDX/ST/STX) value: got %u, exp %llu -> %llu\n",
                     PROG_NAME, relo_idx, insn_idx, u32(u16(insn->off)), (unsigned long long)orig_val,
                     (unsigned long long)new_val);
            return -EINVAL;
        }
        // The offset field is a signed 16-bit number; a field at byte 40000 would turn negative
        // when stored.
        if (new_val > 32767) {
            core_log(log, "prog '%s': relo #%d: insn #%d (LDX/ST/STX) value too big: %llu\n", PROG_NAME, relo_idx,
                     insn_idx, (unsigned long long)new_val);
            return -ERANGE;
        }
        // The width would have to change for a value that is not the same at both widths. The
        // instruction is poisoned, not refused, so a program that never reaches it can still load.
        if (res->fail_memsz_adjust) {
            core_log(log,
                     "prog '%s': relo #%d: insn #%d (LDX/ST/STX) accesses field incorrectly. Make sure you are "
                     "accessing pointers, unsigned integers, or fields of matching type and size.\n",
                     PROG_NAME, relo_idx, insn_idx);
            poison_insn(log, relo_idx, insn_idx, insn);
            return 0;
        }
        insn->off = short(new_val);
        core_log(log, "prog '%s': relo #%d: patched insn #%d (LDX/ST/STX) off %llu -> %llu\n", PROG_NAME, relo_idx,
                 insn_idx, (unsigned long long)off, (unsigned long long)new_val);
        if (res->new_sz != res->orig_sz) {
            int insn_bytes = size_to_bytes(BPF_SIZE(insn->code));
            // The current width must be the local field's width. A program that reads just part of
            // a field on purpose would otherwise have its load widened in a way it did not ask
            // for.
            if (u32(insn_bytes) != res->orig_sz) {
                core_log(log, "prog '%s': relo #%d: insn #%d (LDX/ST/STX) unexpected mem size: got %d, exp %u\n",
                         PROG_NAME, relo_idx, insn_idx, insn_bytes, res->orig_sz);
                return -EINVAL;
            }
            int size_bits = bytes_to_size(res->new_sz);
            if (size_bits < 0) {
                core_log(log, "prog '%s': relo #%d: insn #%d (LDX/ST/STX) invalid new mem size: %u\n", PROG_NAME,
                         relo_idx, insn_idx, res->new_sz);
                return -EINVAL;
            }
            // Replaces just the size bits and keeps mode and class. Going from 4 to 8 bytes turns
            // the opcode 0x61 into 0x79.
            insn->code = u8(BPF_MODE(insn->code) | u8(size_bits) | BPF_CLASS(insn->code));
            core_log(log, "prog '%s': relo #%d: patched insn #%d (LDX/ST/STX) mem_sz %u -> %u\n", PROG_NAME,
                     relo_idx, insn_idx, res->orig_sz, res->new_sz);
        }
        return 0;
    }
    // A 64-bit immediate load takes two instruction slots, the second of which carries just the
    // upper half of the value. A non-zero src_reg gives the immediate another meaning, such as a
    // map reference, so that form is refused.
    case CLS_LD: {
        // The second half must lie inside the program before it is read.
        if (insn->code != OP_LD_IMM64 || insn->src_reg || insn->off || insns_left < 2 || insn[1].code ||
            insn[1].dst_reg || insn[1].src_reg || insn[1].off) {
            core_log(log, "prog '%s': relo #%d: insn #%d (LDIMM64) has unexpected form\n", PROG_NAME, relo_idx,
                     insn_idx);
            return -EINVAL;
        }
        // Both slots must be replaced. With the first one alone changed, the second would stand as
        // an instruction of its own with opcode 0.
        if (res->poison) {
            poison_insn(log, relo_idx, insn_idx + 1, insn + 1);
            poison_insn(log, relo_idx, insn_idx, insn);
            return 0;
        }
        u64 imm = u64(u32(insn[0].imm)) | (u64(u32(insn[1].imm)) << 32);
        if (res->validate && imm != orig_val) {
            core_log(log, "prog '%s': relo #%d: unexpected insn #%d (LDIMM64) value: got %llu, exp %llu -> %llu\n",
                     PROG_NAME, relo_idx, insn_idx, (unsigned long long)imm, (unsigned long long)orig_val,
                     (unsigned long long)new_val);
            return -EINVAL;
        }
        // The value is split across the two slots: 0x100000002 stores 2 in the first and 1 in the
        // second.
        insn[0].imm = int(u32(new_val));
        insn[1].imm = int(u32(new_val >> 32));
        core_log(log, "prog '%s': relo #%d: patched insn #%d (LDIMM64) imm64 %llu -> %llu\n", PROG_NAME, relo_idx,
                 insn_idx, (unsigned long long)imm, (unsigned long long)new_val);
        return 0;
    }
    default:
        break;
    }
    core_log(log,
             "prog '%s': relo #%d: trying to relocate unrecognized insn #%d, code:0x%x, src:0x%x, dst:0x%x, "
             "off:0x%x, imm:0x%x\n",
             PROG_NAME, relo_idx, insn_idx, insn->code, insn->src_reg, insn->dst_reg, u32(u16(insn->off)),
             u32(insn->imm));
    return -EINVAL;
}

// ---- Candidates ---------------------------------------------------------------------------------------

namespace {

// Guards both cache arrays and cache_kestrum, and also the lists returned by bpf_core_find_cands:
// another search can replace a slot and free the list in it.
DEFINE_MUTEX(cand_cache_mutex);
// One list per slot, chosen by the hash of the essential name. An entry with no candidates is kept
// too and records that the kernel has no such type.
bpf_cand_cache* kestrum_cand_cache[BPF_CAND_CACHE_SIZE];
// Holds results from the modules, consulted when the kernel's own types have no candidate.
bpf_cand_cache* module_cand_cache[BPF_CAND_CACHE_SIZE];
// The kernel object the caches were filled from; they hold a reference
// to it and are emptied when another object becomes the kernel's.
struct btf* cache_kestrum;

// For lists stored in a cache, which own their name. A list still being built borrows its name
// from type data and must be released with plain kfree.
void free_cand_cache(bpf_cand_cache* cc)
{
    if (!cc)
        return;
    kfree(cc->name);
    kfree(cc);
}

size_t cand_cache_bytes(u32 cnt) { return sizeof(bpf_cand_cache) + cnt * sizeof(bpf_core_cand); }

// Lengths come first, and just name_len characters are compared: the key's name may still carry a
// flavour suffix, while the cached copy ends at the essential part.
bool cache_key_equal(const bpf_cand_cache* a, const bpf_cand_cache* b)
{
    return a->name_len == b->name_len && a->kind == b->kind && !strncmp(a->name, b->name, a->name_len);
}

bpf_cand_cache* check_cand_cache(const bpf_cand_cache* key, bpf_cand_cache** cache)
{
    // A slot may hold another name with the same hash, or the same name with another kind, so the
    // full key has to be checked.
    bpf_cand_cache* cc = cache[bpf_core_cand_cache_hash(key->name, key->name_len) % BPF_CAND_CACHE_SIZE];
    return cc && cache_key_equal(cc, key) ? cc : nullptr;
}

// Stores a copy of the list; the list itself is freed either way.
bpf_cand_cache* populate_cand_cache(bpf_cand_cache* cands, bpf_cand_cache** cache)
{
    size_t sz = cand_cache_bytes(cands->cnt);
    bpf_cand_cache* new_cands = static_cast<bpf_cand_cache*>(kmalloc(sz, GFP_KERNEL));
    if (!new_cands) {
        kfree(cands);
        return static_cast<bpf_cand_cache*>(ERR_PTR(-ENOMEM));
    }
    memcpy(new_cands, cands, sz);
    char* name = static_cast<char*>(kmalloc(cands->name_len + 1, GFP_KERNEL));
    kfree(cands);
    if (!name) {
        kfree(new_cands);
        return static_cast<bpf_cand_cache*>(ERR_PTR(-ENOMEM));
    }
    // Reading the name after the list was freed is valid because the list merely borrowed that
    // pointer from the program's type strings. The cached list gets its own copy, as it may
    // outlive the program.
    memcpy(name, new_cands->name, new_cands->name_len);
    name[new_cands->name_len] = 0;
    new_cands->name = name;
    bpf_cand_cache** slot = &cache[bpf_core_cand_cache_hash(name, new_cands->name_len) % BPF_CAND_CACHE_SIZE];
    // Two names that share a slot push each other out, which costs a new search but no
    // correctness. Any pointer to the old list is dead after this line.
    free_cand_cache(*slot);
    *slot = new_cands;
    return new_cands;
}

void flush_cand_caches()
{
    for (int i = 0; i < BPF_CAND_CACHE_SIZE; i++) {
        free_cand_cache(kestrum_cand_cache[i]);
        kestrum_cand_cache[i] = nullptr;
        free_cand_cache(module_cand_cache[i]);
        module_cand_cache[i] = nullptr;
    }
}

// Must be called with cand_cache_mutex held, as it follows the slots' pointers.
void log_cache(bpf_verifier_log* log, bpf_cand_cache** cache)
{
    for (int i = 0; i < BPF_CAND_CACHE_SIZE; i++) {
        bpf_cand_cache* cc = cache[i];
        if (!cc)
            continue;
        core_log(log, "[%d]%s(", i, cc->name);
        for (int j = 0; j < cc->cnt; j++)
            core_log(log, "%s%d", j ? " " : "", int(cc->cands[j].id));
        core_log(log, "), ");
    }
}

// Starts an empty list for bpf_core_add_cands to grow. The name is borrowed and need not end at
// len.
bpf_cand_cache* new_key(const char* name, u32 len, u16 kind)
{
    bpf_cand_cache* c = static_cast<bpf_cand_cache*>(kzalloc(sizeof(bpf_cand_cache), GFP_KERNEL));
    if (!c)
        return static_cast<bpf_cand_cache*>(ERR_PTR(-ENOMEM));
    c->name = name;
    c->name_len = len;
    c->kind = kind;
    return c;
}

// Called with the cache mutex held.
bpf_cand_cache* bpf_core_find_cands(bpf_core_ctx* ctx, u32 local_type_id)
{
    struct btf* kern = bpf_get_btf_kestrum();
    if (IS_ERR(kern))
        return static_cast<bpf_cand_cache*>(static_cast<void*>(kern));
    if (!kern)
        return static_cast<bpf_cand_cache*>(ERR_PTR(-EINVAL));

    // Cached lists point into the old kernel object, so they go before the reference to it is
    // dropped. Holding that reference also keeps its address from being reused, which makes the
    // pointer comparison reliable.
    if (kern != cache_kestrum) {
        flush_cand_caches();
        if (cache_kestrum)
            btf_put(cache_kestrum);
        btf_get(kern);
        cache_kestrum = kern;
    }

    const btf_type* local_type = btf_type_by_id(ctx->btf, local_type_id);
    if (!local_type)
        return static_cast<bpf_cand_cache*>(ERR_PTR(-EINVAL));
    const char* name = name_of(ctx->btf, local_type->name_off);
    if (str_is_empty(name))
        return static_cast<bpf_cand_cache*>(ERR_PTR(-EINVAL));
    // The flavour is left out of the key, so foo___v1 and foo___v2 share one cached list.
    u32 len = u32(bpf_core_essential_name_len(name));
    bpf_cand_cache key = {name, len, u16(btf_kind(local_type)), 0};

    bpf_cand_cache* cc = check_cand_cache(&key, kestrum_cand_cache);
    if (!cc) {
        bpf_cand_cache* cands = new_key(name, len, key.kind);
        if (IS_ERR(cands))
            return cands;
        // Id 0 is void, so the scan starts at 1. On failure the list has already been freed by the
        // callee, and the error can simply be returned.
        cands = bpf_core_add_cands(cands, kern, 1);
        if (IS_ERR(cands))
            return cands;
        cc = populate_cand_cache(cands, kestrum_cand_cache);
        if (IS_ERR(cc))
            return cc;
    }
    // Modules are searched just when the kernel itself has no type of this name and kind.
    if (cc->cnt)
        return cc;

    cc = check_cand_cache(&key, module_cand_cache);
    if (cc)
        return cc;

    bpf_cand_cache* cands = new_key(name, len, key.kind);
    if (IS_ERR(cands))
        return cands;
    spin_lock_bh(&btf_idr_lock);
    void* entry;
    int id;
    idr_for_each_entry(&btf_idr, entry, id) {
        struct btf* mod = static_cast<struct btf*>(entry);
        if (!btf_is_module(mod))
            continue;
        // The scan may sleep, which is not allowed under a spinlock. The reference keeps the
        // module's type data alive while the lock is dropped.
        btf_get(mod);
        spin_unlock_bh(&btf_idr_lock);
        // A module's types are numbered after the kernel's, and lower ids refer to the kernel's
        // own types. Starting at that count avoids scanning those again for each module.
        cands = bpf_core_add_cands(cands, mod, btf_nr_types(kern));
        btf_put(mod);
        // The lock is not held at this point, so returning directly needs no unlock.
        if (IS_ERR(cands))
            return cands;
        spin_lock_bh(&btf_idr_lock);
    }
    spin_unlock_bh(&btf_idr_lock);
    // The list is stored even when it is empty, and the caller receives the cached copy, not the
    // list built here.
    return populate_cand_cache(cands, module_cand_cache);
}

}  // namespace

u32 bpf_core_cand_cache_hash(const char* name, u32 len)
{
    // lookup3 with the 12-byte blocks read as big-endian words, the
    // machine's order, so a name lands in the same slot on every host.
    const u8* k = reinterpret_cast<const u8*>(name);
    u32 a, b, c;
    a = b = c = JHASH_INITVAL + len;
    auto be32 = [](const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; };
    // Stops while 1 to 12 bytes are left, so a name of exactly 12 bytes goes through the tail and
    // the final mix, as lookup3 requires.
    while (len > 12) {
        a += be32(k);
        b += be32(k + 4);
        c += be32(k + 8);
        __jhash_mix(a, b, c);
        len -= 12;
        k += 12;
    }
    if (!len)
        return c;
    // Tail bytes fill the words from the low end, unlike the full blocks. For the four letters
    // sock, w[0] becomes 0x6b636f73 and the other words stay 0.
    u32 w[3] = {0, 0, 0};
    for (u32 i = 0; i < len; i++)
        w[i / 4] += u32(k[i]) << (8 * (i % 4));
    a += w[0];
    b += w[1];
    c += w[2];
    __jhash_final(a, b, c);
    return c;
}

// Appends each type of the wanted kind and essential name, from targ_start_id on, and returns the
// list, which may have moved. The caller must go on with the returned pointer; on error the list
// is already freed. It can sleep, so no spinlock may be held.
bpf_cand_cache* bpf_core_add_cands(bpf_cand_cache* cands, const struct btf* targ_btf, u32 targ_start_id)
{
    u32 n = btf_nr_types(targ_btf);
    for (u32 i = targ_start_id; i < n; i++) {
        const btf_type* t = btf_type_by_id(targ_btf, i);
        // The kinds must be identical here, so a 32-bit enum does not find a 64-bit one of the
        // same name.
        if (!t || btf_kind(t) != cands->kind)
            continue;
        // A kernel has many thousands of types, and the scan gives other tasks a chance to run.
        cond_resched();
        const char* targ_name = btf_name_by_offset(targ_btf, t->name_off);
        if (!targ_name)
            continue;
        if (strncmp(cands->name, targ_name, cands->name_len) != 0)
            continue;
        // The prefix test alone would accept task_struct for the name task; comparing essential
        // lengths rejects it but still accepts task___x.
        if (bpf_core_essential_name_len(targ_name) != cands->name_len)
            continue;
        bpf_cand_cache* grown =
            static_cast<bpf_cand_cache*>(krealloc(cands, cand_cache_bytes(u32(cands->cnt) + 1), GFP_KERNEL));
        // A failed krealloc leaves the old block allocated, so it has to be freed here.
        if (!grown) {
            kfree(cands);
            return static_cast<bpf_cand_cache*>(ERR_PTR(-ENOMEM));
        }
        cands = grown;
        cands->cands[cands->cnt].btf = targ_btf;
        cands->cands[cands->cnt].id = i;
        cands->cnt++;
    }
    return cands;
}

// ---- Entry ---------------------------------------------------------------------------------------------

int bpf_core_apply(bpf_core_ctx* ctx, const bpf_core_relo* relo, int relo_idx, void* insn)
{
    // The record for a local type id is answered from the program's own types, so it skips the
    // search, the mutex and the cache dump.
    bool need_cands = relo->kind != BPF_CORE_TYPE_ID_LOCAL;
    bpf_core_cand_list cands = {};
    bpf_core_relo_result targ_res;

    // Room for the local, candidate and target paths, taken from the heap because three of them
    // would burden the kernel stack.
    bpf_core_spec* specs = static_cast<bpf_core_spec*>(kcalloc(3, sizeof(bpf_core_spec), GFP_KERNEL));
    if (!specs)
        return -ENOMEM;

    const btf_type* type = btf_type_by_id(ctx->btf, relo->type_id);
    if (!type) {
        core_log(ctx->log, "relo #%u: bad type id %u\n", u32(relo_idx), relo->type_id);
        kfree(specs);
        return -EINVAL;
    }

    int err = 0;
    if (need_cands) {
        // Held until the instruction is patched, because cc belongs to the cache and another
        // search could free it.
        mutex_lock(&cand_cache_mutex);
        bpf_cand_cache* cc = bpf_core_find_cands(ctx, relo->type_id);
        if (IS_ERR(cc)) {
            core_log(ctx->log, "target candidate search failed for %d\n", int(relo->type_id));
            err = int(PTR_ERR(cc));
            goto out;
        }
        // An empty list is no failure: it goes on with len 0 and ends as a value of 0 or a
        // poisoned instruction.
        if (cc->cnt) {
            cands.cands = static_cast<bpf_core_cand*>(kcalloc(cc->cnt, sizeof(bpf_core_cand), GFP_KERNEL));
            if (!cands.cands) {
                err = -ENOMEM;
                goto out;
            }
        }
        for (int i = 0; i < cc->cnt; i++) {
            core_log(ctx->log, "CO-RE relocating %s %s: found target candidate [%d]\n", btf_type_str(type),
                     name_of(ctx->btf, type->name_off), int(cc->cands[i].id));
            // A private copy is needed because bpf_core_calc_relo_insn shortens the list in place,
            // which would spoil the cached one for later records.
            cands.cands[i] = cc->cands[i];
        }
        cands.len = cc->cnt;
    }

    err = bpf_core_calc_relo_insn(ctx->log, relo, relo_idx, ctx->btf, &cands, specs, &targ_res);
    if (err)
        goto out;
    {
        // insn_off counts bytes and an instruction has 8 of them, so an offset of 40 is
        // instruction 5. The braces keep this variable out of the way of goto out, which may not
        // jump over an initialisation.
        int insn_idx = int(relo->insn_off / 8);
        // insn points at the instruction itself, while the patcher expects the start of the array.
        // Stepping back by insn_idx makes insns[insn_idx] land on insn again.
        err = bpf_core_patch_insn(ctx->log, static_cast<bpf_insn*>(insn) - insn_idx, insn_idx, relo, relo_idx,
                                  &targ_res, ctx->insns_left);
    }

out:
    kfree(specs);
    if (need_cands) {
        kfree(cands.cands);
        mutex_unlock(&cand_cache_mutex);
        if (ctx->log && (ctx->log->level & BPF_LOG_LEVEL2)) {
            // The mutex was released above and is taken again just to read the caches, so the dump
            // may already include changes made by another program in between.
            mutex_guard guard(&cand_cache_mutex);
            core_log(ctx->log, "kestrum_cand_cache:");
            log_cache(ctx->log, kestrum_cand_cache);
            core_log(ctx->log, "\nmodule_cand_cache:");
            log_cache(ctx->log, module_cand_cache);
            core_log(ctx->log, "\n");
        }
    }
    return err;
}

}  // namespace orvek
