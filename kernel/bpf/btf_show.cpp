// Printing values by their BTF types: names, dry runs, safe copies and
// bit-fields, for the map printers of pinned map files.
//
// One show state lives on the caller's stack for one call. Values are read
// at their declared sizes only: an enum at its own size (sign-extended when
// signed), a pointer at the BTF pointer size, a bit-field's covering bytes,
// so that nothing past the printed object is touched. Without the unsafe
// flag every read goes through a small copy made with a fault-tolerant read.
#include <cstdarg>

#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/ctype.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/seq_file.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "btf_priv.h"

namespace orvek {

namespace {

// Turns raw bytes into text by walking their BTF type recursively. btf_type_show resets the state
// and enters show_type, which picks a printer by kind; aggregates lead back to it for their
// members, and modifiers and variables pass on the type they resolve to. The data pointers handed
// down are the original addresses, and each printer that reads a value trades its own for a
// readable one through btf_show_start_type. Text leaves through btf_show, which stays silent while
// btf_aggr_show probes whether a nested aggregate has anything worth printing.
constexpr u64 BTF_SHOW_COMPACT = 1ULL << 0;
constexpr u64 BTF_SHOW_NONAME = 1ULL << 1;
constexpr u64 BTF_SHOW_PTR_RAW = 1ULL << 2;
constexpr u64 BTF_SHOW_ZERO = 1ULL << 3;
constexpr u64 BTF_SHOW_UNSAFE = 1ULL << 4;
// The default set leaves out BTF_SHOW_PTR_RAW, so pointers go through plain %p. It includes
// BTF_SHOW_UNSAFE, so the object is read in place and must stay readable for the whole call.
constexpr u64 BTF_SHOW_SEQ_FLAGS = BTF_SHOW_COMPACT | BTF_SHOW_NONAME | BTF_SHOW_ZERO | BTF_SHOW_UNSAFE;

// Also fixes the length of array_str and ptr_str in btf_show_name, which hold ten "[]" pairs and
// ten stars. Raising it without lengthening them would move the computed pointers outside the
// strings.
constexpr int BTF_SHOW_MAX_ITER = 10;
constexpr int BTF_SHOW_NAME_SIZE = 80;
constexpr int BTF_SHOW_OBJ_SAFE_SIZE = 32;
// Sixteen bytes cover the largest base value, a 128-bit integer. Bigger types are aggregates,
// whose members ask for their own bytes later.
constexpr int BTF_SHOW_OBJ_BASE_TYPE_SIZE = 16;
constexpr int BTF_SHOW_MAX_INDENT = 32;

struct btf_show_state {
    u64 flags;
    void* target;
    void (*showfn)(btf_show_state* show, const char* fmt, va_list args);
    const struct btf* btf;
    struct {
        u8 depth;
        // The deepest level at which a value line came up since the current dry run began.
        u8 depth_to_show;
        // Zero while printing for real. Otherwise it is one more than the depth of the aggregate
        // that began the dry run, which lets btf_aggr_show tell that aggregate from those nested
        // in it.
        u8 depth_check;
        u8 array_member : 1;
        u8 array_terminated : 1;
        // Set to BTF_INT_CHAR while an array of one-byte integers is printed, which makes
        // btf_int_show treat the elements as text.
        u16 array_encoding;
        u32 type_id;
        int status;
        const btf_type* type;
        const btf_member* member;
        char name[BTF_SHOW_NAME_SIZE];
    } state;
    struct {
        u32 size;
        // Together with size, the bounds of the top-level object, which keep later copies from
        // running past its end.
        const u8* head;
        // The original address that safe was copied from, or null when safe holds nothing usable.
        const u8* data;
        u8 safe[BTF_SHOW_OBJ_SAFE_SIZE];
    } obj;
    bool big_endian;  // the byte order of the values' bit-fields
};

using show_fn = void (*)(const struct btf* btf, const btf_type* t, u32 type_id, const u8* data, u8 bits_offset,
                         btf_show_state* show);

void show_type(const struct btf* btf, const btf_type* t, u32 type_id, const u8* data, u8 bits_offset,
               btf_show_state* show);

__printf(2, 3) void btf_show(btf_show_state* show, const char* fmt, ...)
{
    if (show->state.depth_check)  // a dry run writes nothing
        return;
    va_list args;
    va_start(args, fmt);
    show->showfn(show, fmt, args);
    va_end(args);
}

void btf_seq_show(btf_show_state* show, const char* fmt, va_list args)
{
    seq_vprintf(static_cast<seq_file*>(show->target), fmt, args);
}

const char spaces[BTF_SHOW_MAX_INDENT + 1] = "                                ";

const char* btf_show_indent(const btf_show_state* show)
{
    if (show->flags & BTF_SHOW_COMPACT)
        return "";
    // Points into the tail of the blank string instead of building one: depth 3 gives spaces + 29,
    // which leaves three blanks before the terminator. Depths above 32 share the widest indent.
    u32 n = show->state.depth < BTF_SHOW_MAX_INDENT ? show->state.depth : BTF_SHOW_MAX_INDENT;
    return spaces + BTF_SHOW_MAX_INDENT - n;
}

const char* btf_show_newline(const btf_show_state* show)
{
    return (show->flags & BTF_SHOW_COMPACT) ? "" : "\n";
}

const char* btf_show_delim(const btf_show_state* show)
{
    // The top-level value has no sibling after it. The end of an aggregate relies on this too, as
    // its depth is lowered before the delimiter is chosen.
    if (show->state.depth == 0)
        return "";
    if ((show->flags & BTF_SHOW_COMPACT) && show->state.type && btf_kind(show->state.type) == BTF_KIND_UNION)
        return "|";
    return ",";
}

bool is_qualifier(const btf_type* t)
{
    return btf_type_is_modifier(t) && btf_kind(t) != BTF_KIND_TYPEDEF;
}

// The type-name prefix of the value being printed, built in state.name.
const char* btf_show_name(btf_show_state* show)
{
    static const char array_str[] = "[][][][][][][][][][]";
    static const char ptr_str[] = "**********";
    const struct btf* btf = show->btf;
    // The line that opened the array already carries the element type, so it is not repeated for
    // each element.
    if (show->state.array_member)
        return "";
    // The member's declared type id is preferred because show_type may already have moved on to
    // the resolved type. That keeps a typedef name visible in the prefix.
    u32 id = show->state.member ? show->state.member->type : show->state.type_id;
    const char* member = "";
    if (show->state.member && show->state.member->name_off)
        member = btf_name_by_offset(btf, show->state.member->name_off);
    if (!member)
        member = "";
    const btf_type* t = btf_type_by_id(btf, id);
    if (!t)
        return "";
    const char* typedef_name = nullptr;
    int arrays = 0, ptrs = 0;
    bool crossed_array = false, crossed_ptr = false, crossed_typedef = false;
    const char* open = "";
    int i;
    for (i = 0; i < BTF_SHOW_MAX_ITER; i++) {
        for (int q = 0; t && is_qualifier(t) && q < MAX_RESOLVE_DEPTH; q++)
            t = btf_type_by_id(btf, t->type);
        if (!t)
            return "";
        u32 kind = btf_kind(t);
        if (kind == BTF_KIND_TYPEDEF) {
            // Only the outermost typedef gives the name; later ones are walked through just to
            // find arrays, pointers and the base kind.
            if (!typedef_name)
                typedef_name = btf_name_by_offset(btf, t->name_off);
            crossed_typedef = true;
            t = btf_type_by_id(btf, t->type);
        } else if (kind == BTF_KIND_ARRAY) {
            if (arrays < BTF_SHOW_MAX_ITER)
                arrays++;
            crossed_array = true;
            open = "[";
            t = btf_type_by_id(btf, btf_type_array(t)->type);
        } else if (kind == BTF_KIND_PTR) {
            if (ptrs < BTF_SHOW_MAX_ITER)
                ptrs++;
            crossed_ptr = true;
            t = btf_type_by_id(btf, t->type);
        } else {
            break;
        }
        if (!t)
            return "";
    }
    // The chain did not end within ten steps, so no prefix is given rather than a partial one.
    if (i == BTF_SHOW_MAX_ITER)
        return "";
    for (int q = 0; t && is_qualifier(t) && q < MAX_RESOLVE_DEPTH; q++)
        t = btf_type_by_id(btf, t->type);
    if (!t)
        return "";
    const char* name = typedef_name ? typedef_name : btf_name_by_offset(btf, t->name_off);
    if (!name)
        name = "";
    const char* word = "";
    switch (btf_kind(t)) {
    case BTF_KIND_STRUCT:
    case BTF_KIND_UNION:
        word = btf_kind(t) == BTF_KIND_STRUCT ? "struct" : "union";
        // An array of structs opens with "[", because the array is the value being printed and the
        // struct is only its element.
        if (!crossed_array)
            open = "{";
        break;
    case BTF_KIND_ENUM:
    case BTF_KIND_ENUM64:
        word = "enum";
        break;
    default:
        break;
    }
    // A pointer prints as a single value, so no bracket is opened even when it leads to a struct
    // or an array.
    if (crossed_ptr)
        open = "";
    // A typedef name stands without a keyword: a typedef of struct foo prints as its own name, not
    // as "struct" plus that name.
    if (crossed_typedef)
        word = "";
    if (show->flags & BTF_SHOW_NONAME) {
        snprintf(show->state.name, sizeof(show->state.name), "%s", open);
    } else {
        bool has_member = member[0] != '\0';
        // For a member p of type struct foo * this gives ".p = (struct foo *)", and for an int
        // array member a it gives ".a = (int[])[". Pointing into the tails of ptr_str and
        // array_str yields exactly as many stars and pairs as were counted.
        snprintf(show->state.name, sizeof(show->state.name), "%s%s%s(%s%s%s%s%s%s)%s", has_member ? "." : "",
                 member, has_member ? " = " : "", word, word[0] && name[0] ? " " : "", name, ptrs ? " " : "",
                 ptr_str + BTF_SHOW_MAX_ITER - ptrs, array_str + 2 * (BTF_SHOW_MAX_ITER - arrays), open);
    }
    return show->state.name;
}

// Runs in dry runs as well, where nothing is written: this mark is the only trace a suppressed
// value line leaves for btf_aggr_show.
void raise_depth_to_show(btf_show_state* show)
{
    if (show->state.depth > show->state.depth_to_show)
        show->state.depth_to_show = show->state.depth;
}

// A value line: suppressed when the value is 0 below the top level, unless
// zeros are asked for.
#define btf_show_type_value(show, fmt, value)                                                                  \
    do {                                                                                                       \
        if ((value) != 0 || ((show)->flags & BTF_SHOW_ZERO) || (show)->state.depth == 0) {                     \
            btf_show((show), "%s%s" fmt "%s%s", btf_show_indent(show), btf_show_name(show), value,            \
                     btf_show_delim(show), btf_show_newline(show));                                           \
            raise_depth_to_show(show);                                                                         \
        }                                                                                                      \
    } while (0)

// A value line that is always written.
#define btf_show_type_values(show, fmt, ...)                                                                   \
    do {                                                                                                       \
        btf_show((show), "%s%s" fmt "%s%s", btf_show_indent(show), btf_show_name(show), __VA_ARGS__,          \
                 btf_show_delim(show), btf_show_newline(show));                                               \
        raise_depth_to_show(show);                                                                             \
    } while (0)

// A safe address for the data of type t: the data itself with the unsafe
// flag, else a place in the show state's copy of the object.
const u8* btf_show_obj_safe(btf_show_state* show, const btf_type* t, const u8* data)
{
    if (show->flags & BTF_SHOW_UNSAFE)
        return data;
    u32 size = 0;
    const btf_type* rt = btf_resolve_size(show->btf, t, &size);
    if (IS_ERR(rt)) {
        show->state.status = int(PTR_ERR(rt));
        return nullptr;
    }
    // A depth of 0 means a new top-level object, so its bounds are recorded and a fresh copy is
    // made whatever the buffer held before.
    if (show->state.depth == 0) {
        show->obj.size = size;
        show->obj.head = data;
    } else {
        // Only the first 16 bytes need to be in the copy. A u32 that starts 30 bytes into the
        // 32-byte copy does not fit and causes a new copy that starts at the value itself.
        u32 need = size < BTF_SHOW_OBJ_BASE_TYPE_SIZE ? size : BTF_SHOW_OBJ_BASE_TYPE_SIZE;
        const u8* copy = show->obj.data;
        if (copy && data >= copy && data < copy + BTF_SHOW_OBJ_SAFE_SIZE &&
            data + need <= copy + BTF_SHOW_OBJ_SAFE_SIZE)
            return show->obj.safe + (data - copy);
    }
    const u8* end = show->obj.head + show->obj.size;
    // Limits the copy to what remains of the object. With 100 bytes in total and data at offset
    // 96, four bytes are copied and the rest of the buffer stays zero.
    size_t left = data < end ? size_t(end - data) : 0;
    size_t n = left < BTF_SHOW_OBJ_SAFE_SIZE ? left : BTF_SHOW_OBJ_SAFE_SIZE;
    memset(show->obj.safe, 0, sizeof(show->obj.safe));
    show->state.status = int(copy_from_kernel_nofault(show->obj.safe, data, n));
    if (show->state.status) {
        // Forgets the source address, so that no later value is served from a buffer whose copy
        // failed.
        show->obj.data = nullptr;
        return nullptr;
    }
    show->obj.data = data;
    return show->obj.safe;
}

const u8* btf_show_start_type(btf_show_state* show, const btf_type* t, u32 type_id, const u8* data)
{
    // The type and its id must be in place before any line is formatted, since btf_show_name and
    // btf_show_delim read them from the state.
    show->state.type = t;
    show->state.type_id = type_id;
    show->state.name[0] = '\0';
    return btf_show_obj_safe(show, t, data);
}

void btf_show_end_type(btf_show_state* show)
{
    show->state.type = nullptr;
    show->state.type_id = 0;
    show->state.name[0] = '\0';
}

const u8* btf_show_start_aggr_type(btf_show_state* show, const btf_type* t, u32 type_id, const u8* data)
{
    const u8* safe = btf_show_start_type(show, t, type_id, data);
    // Depth has not been raised at this point, so a caller that gets null must not call
    // btf_show_end_aggr_type.
    if (!safe)
        return nullptr;
    btf_show(show, "%s%s%s", btf_show_indent(show), btf_show_name(show), btf_show_newline(show));
    // Raised after the opening line, which therefore sits at the parent's indent while the members
    // go one level deeper.
    show->state.depth++;
    return safe;
}

// The aggregate's own type decides its delimiter (a union is followed by
// "|" in compact mode), whatever its members left in the state.
void btf_show_end_aggr_type(btf_show_state* show, const btf_type* t, u32 type_id, const char* suffix)
{
    // Lowered first, so that the closing bracket lines up with its opening line and the delimiter
    // is the one that fits the parent's level.
    show->state.depth--;
    show->state.type = t;
    show->state.type_id = type_id;
    btf_show(show, "%s%s%s%s", btf_show_indent(show), suffix, btf_show_delim(show), btf_show_newline(show));
    btf_show_end_type(show);
}

void btf_show_unsupported(const btf_type* t, btf_show_state* show)
{
    // Does not raise depth_to_show, so a member of such a kind does not make an otherwise zero
    // aggregate visible.
    btf_show(show, "<unsupported kind:%u>", btf_kind(t));
}

void btf_int128_print(btf_show_state* show, u64 upper, u64 lower)
{
    // Only the branch with an empty upper half can be zero and so needs the suppressing macro. In
    // the other branch the lower half is padded to 16 digits so that its leading zeros are not
    // lost.
    if (upper == 0)
        btf_show_type_value(show, "0x%llx", static_cast<unsigned long long>(lower));
    else
        btf_show_type_values(show, "0x%llx%016llx", static_cast<unsigned long long>(upper),
                             static_cast<unsigned long long>(lower));
}

}  // namespace

// The nr_bits bits that start bit_offset (0-7) bits into data, as a
// 128-bit number in two halves. Big-endian storage numbers the bits from
// the most significant bit of the first byte, little-endian storage from
// the least significant.
void btf_bitfield_value(const u8* data, u8 bit_offset, u8 nr_bits, bool big_endian, u64* upper, u64* lower)
{
    u8 buf[16] = {};
    // Counts the bytes the field touches: 3 bits from offset 6 span (6 + 3 + 7) / 8 = 2 bytes.
    // Only those are read, and the rest of buf stays zero.
    u32 bytes = (u32(bit_offset) + nr_bits + 7) / 8;
    if (bytes > sizeof(buf))
        bytes = sizeof(buf);
    memcpy(buf, data, bytes);
    u64 hi = 0, lo = 0;
    for (int i = 0; i < 8; i++) {
        if (big_endian) {
            hi = (hi << 8) | buf[i];
            lo = (lo << 8) | buf[8 + i];
        } else {
            lo |= u64(buf[i]) << (8 * i);
            hi |= u64(buf[8 + i]) << (8 * i);
        }
    }
    u32 bits = nr_bits > 128 ? 128 : nr_bits;
    // Big-endian: shift left by the offset, then right by 128 - bits.
    // Little-endian: shift right by the offset, then keep the low bits.
    if (big_endian && bit_offset) {
        hi = (hi << bit_offset) | (lo >> (64 - bit_offset));
        lo <<= bit_offset;
    }
    // Take the byte 0xb4 with offset 2 and 3 bits. Little-endian: 0xb4 >> 2 is 0x2d, and its low
    // three bits give 5. Big-endian: the left shift by 2 puts 110 on top, and the right shift by
    // 125 leaves 6.
    u32 right = big_endian ? 128 - bits : bit_offset;
    // Shifts of 64 or more are undefined on a u64, so each range has its own branch. A right shift
    // of 128 arises for a big-endian field of no bits, which yields 0.
    if (right >= 128) {
        hi = lo = 0;
    } else if (right >= 64) {
        lo = hi >> (right - 64);
        hi = 0;
    } else if (right) {
        lo = (lo >> right) | (hi << (64 - right));
        hi >>= right;
    }
    if (!big_endian) {
        // A width of exactly 64 falls to the second branch, where the upper half is cleared and
        // the lower half kept whole, because a mask built with a shift by 64 would be undefined.
        if (bits < 64) {
            lo &= (u64(1) << bits) - 1;
            hi = 0;
        } else if (bits < 128) {
            hi &= bits == 64 ? 0 : (u64(1) << (bits - 64)) - 1;
        }
    }
    *upper = hi;
    *lower = lo;
}

namespace {

void btf_bitfield_show(const u8* data, u8 bits_offset, u8 nr_bits, btf_show_state* show)
{
    u64 hi, lo;
    btf_bitfield_value(data, bits_offset, nr_bits, show->big_endian, &hi, &lo);
    btf_int128_print(show, hi, lo);
}

template <typename T>
T load(const u8* p)
{
    T v;
    // Copying avoids an unaligned or wrongly typed access, since p may point anywhere inside a
    // packed object or the safe copy.
    memcpy(&v, p, sizeof(v));
    return v;
}

void btf_int_show(const struct btf*, const btf_type* t, u32 type_id, const u8* data, u8 bits_offset,
                  btf_show_state* show)
{
    u32 int_data = btf_type_int(t);
    u32 encoding = BTF_INT_ENCODING(int_data);
    bool sign = encoding & BTF_INT_SIGNED;
    u8 nr_bits = u8(BTF_INT_BITS(int_data));
    const u8* safe = btf_show_start_type(show, t, type_id, data);
    if (!safe)
        return;
    // Plain loads work only for whole bytes on a byte boundary. Everything else is printed as an
    // unsigned hex bit-field, even when the type is signed.
    if (bits_offset || BTF_INT_OFFSET(int_data) || nr_bits % 8) {
        // Both offsets add up before the split into bytes and bits: a bits_offset of 3 and a type
        // offset of 8 make 11, which is byte 1, bit 3.
        u32 total = u32(bits_offset) + BTF_INT_OFFSET(int_data);
        btf_bitfield_show(safe + total / 8, u8(total % 8), nr_bits, show);
        btf_show_end_type(show);
        return;
    }
    switch (nr_bits) {
    case 128: {
        // The two halves are loaded in storage order, so the byte order decides which one is the
        // upper half.
        u64 first = load<u64>(safe), second = load<u64>(safe + 8);
        if (show->big_endian)
            btf_int128_print(show, first, second);
        else
            btf_int128_print(show, second, first);
        break;
    }
    case 64:
        if (sign)
            btf_show_type_value(show, "%lld", static_cast<long long>(load<s64>(safe)));
        else
            btf_show_type_value(show, "%llu", static_cast<unsigned long long>(load<u64>(safe)));
        break;
    case 32:
        if (sign)
            btf_show_type_value(show, "%d", load<s32>(safe));
        else
            btf_show_type_value(show, "%u", load<u32>(safe));
        break;
    case 16:
        if (sign)
            btf_show_type_value(show, "%d", int(load<s16>(safe)));
        else
            btf_show_type_value(show, "%u", unsigned(load<u16>(safe)));
        break;
    case 8:
        if (show->state.array_encoding == BTF_INT_CHAR) {
            // The text has already ended, so later elements print nothing. The loop in
            // __btf_array_show also stops on this flag.
            if (show->state.array_terminated)
                break;
            // The bytes 'a', 'b', 0, 'c' print as 'a' and 'b' only. The terminator itself is not
            // shown, even with BTF_SHOW_ZERO.
            if (*safe == 0) {
                show->state.array_terminated = 1;
                break;
            }
            // Unprintable characters fall through and appear as numbers.
            if (isprint(*safe)) {
                btf_show_type_value(show, "'%c'", *safe);
                break;
            }
        }
        if (sign)
            btf_show_type_value(show, "%d", int(s8(*safe)));
        else
            btf_show_type_value(show, "%u", unsigned(*safe));
        break;
    default:
        // Whole-byte widths without a matching C type, such as 24 bits, are assembled by the
        // bit-field code.
        btf_bitfield_show(safe, 0, nr_bits, show);
        break;
    }
    btf_show_end_type(show);
}

// An enum is read at its declared size, sign-extended when signed.
u64 enum_value(const btf_type* t, const u8* safe)
{
    // For enums the kind flag means signed values, unlike for structs, where it changes the member
    // offset layout.
    bool sign = btf_kind_flag(t);
    switch (t->size) {
    case 1:
        // A signed one-byte 0xff becomes -1 in all 64 bits, so it matches an enumerator stored as
        // -1. Without the extension it would be compared as 255.
        return sign ? u64(s64(s8(*safe))) : *safe;
    case 2:
        return sign ? u64(s64(load<s16>(safe))) : load<u16>(safe);
    case 4:
        return sign ? u64(s64(load<s32>(safe))) : load<u32>(safe);
    default:
        return load<u64>(safe);
    }
}

void btf_enum_show(const struct btf* btf, const btf_type* t, u32 type_id, const u8* data, u8,
                   btf_show_state* show)
{
    const u8* safe = btf_show_start_type(show, t, type_id, data);
    if (!safe)
        return;
    u32 v = u32(enum_value(t, safe));
    const btf_enum* e = btf_type_enum(t);
    for (u16 i = 0; i < btf_vlen(t); i++) {
        if (u32(e[i].val) != v)
            continue;
        // A named value is written even when it is 0, so a zero enum field with a matching
        // enumerator is enough to make its enclosing struct visible. With duplicate values the
        // first name wins.
        btf_show_type_values(show, "%s", btf_name_by_offset(btf, e[i].name_off));
        btf_show_end_type(show);
        return;
    }
    if (btf_kind_flag(t))
        btf_show_type_value(show, "%d", s32(v));
    else
        btf_show_type_value(show, "%u", v);
    btf_show_end_type(show);
}

void btf_enum64_show(const struct btf* btf, const btf_type* t, u32 type_id, const u8* data, u8,
                     btf_show_state* show)
{
    const u8* safe = btf_show_start_type(show, t, type_id, data);
    if (!safe)
        return;
    u64 v = enum_value(t, safe);
    const btf_enum64* e = btf_type_enum64(t);
    for (u16 i = 0; i < btf_vlen(t); i++) {
        // Each enumerator keeps its value in two 32-bit halves, which are joined before the
        // comparison with all 64 bits of v.
        if ((u64(e[i].val_hi32) << 32 | e[i].val_lo32) != v)
            continue;
        btf_show_type_values(show, "%s", btf_name_by_offset(btf, e[i].name_off));
        btf_show_end_type(show);
        return;
    }
    if (btf_kind_flag(t))
        btf_show_type_value(show, "%lld", static_cast<long long>(v));
    else
        btf_show_type_value(show, "%llu", static_cast<unsigned long long>(v));
    btf_show_end_type(show);
}

// A pointer is read at the BTF pointer size (4 bytes).
void btf_ptr_show(const struct btf*, const btf_type* t, u32 type_id, const u8* data, u8, btf_show_state* show)
{
    const u8* safe = btf_show_start_type(show, t, type_id, data);
    if (!safe)
        return;
    // Loading exactly four bytes and widening them afterwards keeps the read inside the pointer
    // field.
    void* ptr = reinterpret_cast<void*>(uintptr_t(load<u32>(safe)));
    if (show->flags & BTF_SHOW_PTR_RAW)
        btf_show_type_value(show, "0x%px", ptr);
    else
        btf_show_type_value(show, "0x%p", ptr);
    btf_show_end_type(show);
}

void __btf_struct_show(const struct btf* btf, const btf_type* t, u32 type_id, const u8* data, u8,
                       btf_show_state* show)
{
    const u8* safe = btf_show_start_aggr_type(show, t, type_id, data);
    if (!safe)
        return;
    const btf_member* m = btf_type_member(t);
    for (u16 i = 0; i < btf_vlen(t); i++) {
        const btf_type* mt = btf_type_by_id(btf, m[i].type);
        if (!mt)
            continue;
        // Must be set before the member is shown: btf_show_name takes the field name and the
        // declared type from it.
        show->state.member = &m[i];
        u32 off = btf_member_bit_offset(t, &m[i]);
        u32 bitfield = btf_member_bitfield_size(t, &m[i]);
        // Built from the original data, not from the safe pointer, because the safe buffer holds
        // 32 bytes at most and a member may lie beyond it. The member's own btf_show_start_type
        // maps the address again.
        const u8* mdata = data + off / 8;
        u8 bits = u8(off % 8);
        // A declared bit-field bypasses show_type, as the member type knows nothing of the
        // narrower width. An enum bit-field therefore prints as a hex number, not by name.
        if (bitfield) {
            const u8* msafe = btf_show_start_type(show, mt, m[i].type, mdata);
            if (msafe)
                btf_bitfield_show(msafe, bits, u8(bitfield), show);
            btf_show_end_type(show);
        } else {
            show_type(btf, mt, m[i].type, mdata, bits, show);
        }
        show->state.member = nullptr;
    }
    btf_show_end_aggr_type(show, t, type_id, "}");
}

void __btf_array_show(const struct btf* btf, const btf_type* t, u32 type_id, const u8* data, u8 bits_offset,
                      btf_show_state* show)
{
    const btf_array* array = btf_type_array(t);
    u32 elem_type_id = array->type;
    const btf_type* elem_type = btf_type_skip_modifiers(btf, elem_type_id, &elem_type_id);
    // The size lookup takes the id by pointer, so it works on a copy and elem_type_id still names
    // the element for show_type.
    u32 size_id = elem_type_id;
    u32 elem_size = 0;
    if (!elem_type || !btf_type_id_size(btf, &size_id, &elem_size))
        return;
    u16 encoding = 0;
    // One-byte integers are treated as characters whatever encoding they declare, which is what
    // makes byte arrays print as text up to the first zero.
    if (btf_kind(elem_type) == BTF_KIND_INT)
        encoding = elem_size == 1 ? u16(BTF_INT_CHAR) : u16(BTF_INT_ENCODING(btf_type_int(elem_type)));
    show->state.array_encoding = encoding;
    show->state.array_terminated = 0;
    if (btf_show_start_aggr_type(show, t, type_id, data)) {
        for (u32 i = 0; i < array->nelems; i++) {
            // Set again on every pass, because an element that is itself an array clears the flag
            // when it ends.
            show->state.array_member = 1;
            show->state.member = nullptr;
            show_type(btf, elem_type, elem_type_id, data, bits_offset, show);
            data += elem_size;
            show->state.array_member = 0;
            if (show->state.array_terminated)
                break;
        }
        show->state.array_encoding = 0;
        show->state.array_terminated = 0;
        btf_show_end_aggr_type(show, t, type_id, "]");
        return;
    }
    // The start failed and depth was not raised, so only the array fields are reset; left set,
    // they would make later one-byte integers print as characters.
    show->state.array_encoding = 0;
    show->state.array_terminated = 0;
}

// Below the top level and without the zero flag, an aggregate is first
// printed in a dry run; only when something inside would be shown is it
// printed for real.
void btf_aggr_show(show_fn fn, const struct btf* btf, const btf_type* t, u32 type_id, const u8* data,
                   u8 bits_offset, btf_show_state* show)
{
    if (show->state.depth > 0 && !(show->flags & BTF_SHOW_ZERO)) {
        // Saved because the dry run sets and clears state.member while it walks the members, and
        // the real run needs it again for the opening line.
        const btf_member* member = show->state.member;
        // Only the outermost hidden aggregate starts a dry run. Those inside it find depth_check
        // set, add to the same depth_to_show and return at the ownership test below.
        if (!show->state.depth_check) {
            show->state.depth_check = u8(show->state.depth + 1);
            show->state.depth_to_show = 0;
        }
        fn(btf, t, type_id, data, bits_offset, show);
        show->state.member = member;
        if (show->state.depth_check != show->state.depth + 1)
            return;
        show->state.depth_check = 0;
        // For a struct at depth 1 the members sit at depth 2. One non-zero member raises
        // depth_to_show to 2 and the struct is printed; if all are suppressed it stays 0 and
        // nothing appears.
        if (show->state.depth_to_show <= show->state.depth)
            return;
    }
    fn(btf, t, type_id, data, bits_offset, show);
}

void btf_modifier_show(const struct btf* btf, const btf_type* t, u32 type_id, const u8* data, u8 bits_offset,
                       btf_show_state* show)
{
    // A BTF object with a resolved_ids table uses it and also gets the resolved id. Without the
    // table the chain is walked, and type_id stays that of the modifier, so a typedef still names
    // a value that is not a member.
    if (btf->resolved_ids)
        t = btf_type_id_resolve(btf, &type_id);
    else
        t = btf_type_skip_modifiers(btf, type_id, nullptr);
    if (!t)
        return;
    show_type(btf, t, type_id, data, bits_offset, show);
}

void btf_var_show(const struct btf* btf, const btf_type* t, u32 type_id, const u8* data, u8 bits_offset,
                  btf_show_state* show)
{
    if (btf->resolved_ids) {
        t = btf_type_id_resolve(btf, &type_id);
    } else {
        // The walk has to start from the variable's target, since VAR itself is not a modifier and
        // would not be skipped.
        type_id = t->type;
        t = btf_type_skip_modifiers(btf, type_id, &type_id);
    }
    if (!t)
        return;
    show_type(btf, t, type_id, data, bits_offset, show);
}

void btf_datasec_show(const struct btf* btf, const btf_type* t, u32 type_id, const u8* data, u8,
                      btf_show_state* show)
{
    if (!btf_show_start_type(show, t, type_id, data))
        return;
    btf_show_type_values(show, "section (\"%s\") = {", btf_name_by_offset(btf, t->name_off));
    const btf_var_secinfo* vsi = btf_type_var_secinfo(t);
    for (u16 i = 0; i < btf_vlen(t); i++) {
        const btf_type* var = btf_type_by_id(btf, vsi[i].type);
        if (!var)
            continue;
        if (i)
            btf_show(show, ",");
        // The section does not raise depth, so each variable counts as a top-level object: its
        // zeros are shown, it gets no trailing delimiter, and safe copies take their bounds from
        // the variable itself.
        btf_var_show(btf, var, vsi[i].type, data + vsi[i].offset, 0, show);
    }
    // The section's brace is closed after its last variable.
    btf_show(show, "}");
    btf_show_end_type(show);
}

// Both the entry point and the recursive step. bits_offset is the position of the value within its
// first byte, and it is not 0 only when a member starts off a byte boundary.
void show_type(const struct btf* btf, const btf_type* t, u32 type_id, const u8* data, u8 bits_offset,
               btf_show_state* show)
{
    switch (btf_kind(t)) {
    case BTF_KIND_INT:
        btf_int_show(btf, t, type_id, data, bits_offset, show);
        break;
    case BTF_KIND_PTR:
        btf_ptr_show(btf, t, type_id, data, bits_offset, show);
        break;
    case BTF_KIND_ARRAY:
        btf_aggr_show(__btf_array_show, btf, t, type_id, data, bits_offset, show);
        break;
    case BTF_KIND_STRUCT:
    case BTF_KIND_UNION:
        btf_aggr_show(__btf_struct_show, btf, t, type_id, data, bits_offset, show);
        break;
    case BTF_KIND_ENUM:
        btf_enum_show(btf, t, type_id, data, bits_offset, show);
        break;
    case BTF_KIND_ENUM64:
        btf_enum64_show(btf, t, type_id, data, bits_offset, show);
        break;
    case BTF_KIND_TYPEDEF:
    case BTF_KIND_VOLATILE:
    case BTF_KIND_CONST:
    case BTF_KIND_RESTRICT:
    case BTF_KIND_TYPE_TAG:
        btf_modifier_show(btf, t, type_id, data, bits_offset, show);
        break;
    case BTF_KIND_VAR:
        btf_var_show(btf, t, type_id, data, bits_offset, show);
        break;
    case BTF_KIND_DATASEC:
        btf_datasec_show(btf, t, type_id, data, bits_offset, show);
        break;
    default:  // the void type, FWD, FUNC, FUNC_PROTO, FLOAT, DECL_TAG
        btf_show_unsupported(t, show);
        break;
    }
}

int btf_type_show(const struct btf* btf, u32 type_id, const void* obj, btf_show_state* show)
{
    const btf_type* t = btf ? btf_type_by_id(btf, type_id) : nullptr;
    show->btf = btf;
    // The caller's show state is not initialised apart from target, flags and showfn, so
    // everything the walk depends on is cleared here, above all depth, depth_check and obj.data.
    memset(&show->state, 0, sizeof(show->state));
    memset(&show->obj, 0, sizeof(show->obj));
    show->big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    // Covers both a missing btf and an unknown type id. Nothing has been written at this point.
    if (!t)
        return -EINVAL;
    show_type(btf, t, type_id, static_cast<const u8*>(obj), 0, show);
    // Reports failed size lookups and failed copies. With BTF_SHOW_UNSAFE neither is attempted, so
    // the status stays 0.
    return show->state.status;
}

}  // namespace

int btf_type_seq_show_flags(const struct btf* btf, u32 type_id, void* obj, seq_file* m, u64 flags)
{
    btf_show_state show;
    show.target = m;
    show.flags = flags;
    show.showfn = btf_seq_show;
    return btf_type_show(btf, type_id, obj, &show);
}

void btf_type_seq_show(const struct btf* btf, u32 type_id, void* obj, seq_file* m)
{
    (void)btf_type_seq_show_flags(btf, type_id, obj, m, BTF_SHOW_SEQ_FLAGS);
}

}  // namespace orvek
