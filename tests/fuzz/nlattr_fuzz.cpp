// Netlink attribute streams as a family's request handler receives them:
// validated and parsed against a policy that has an entry of every payload
// kind and rule (nested policies and arrays of nests included), in the mode
// the first byte picks, then the parsed attributes read back as strings,
// copies and comparisons.
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/slab.h>

#include "fuzz_support.h"

namespace orvek {
namespace {

// The values are the attribute types on the wire and also the indexes into policy and tb, so a new
// type needs its policy entry at the same position. Counting starts at 1, which leaves index 0
// without a named attribute.
enum : int {
    A_U8 = 1, A_U16, A_U32, A_U64, A_STRING, A_FLAG, A_MSECS, A_NESTED, A_NESTED_ARRAY, A_NUL_STRING, A_BINARY,
    A_S8, A_S16, A_S32, A_S64, A_BITFIELD32, A_REJECT, A_BE16, A_BE32, A_SINT, A_UINT,
    A_U8_RANGE, A_U32_MIN, A_S16_MAX, A_U32_MASK, A_U64_RANGE_PTR, A_S64_RANGE_PTR, A_BINARY_WARN,
    A_STRING_MAX, A_NESTED_ANY, A_FUNCTION,
    A_MAX = A_FUNCTION,
};

// The bounds are shifted as 64-bit literals because 1 << 40 would overflow a 32-bit int. The
// policy entries keep pointers to both ranges.
constexpr netlink_range_validation u64_range = {16, 1ull << 40};
constexpr netlink_range_validation_signed s64_range = {-(1ll << 40), 1ll << 40};

// A payload of 3 bytes is refused with -EINVAL; one of 4 bytes, or an empty one, passes.
int even_length(const nlattr* attr, netlink_ext_ack*) { return nla_len(attr) % 2 ? -EINVAL : 0; }

// Entry 3 points back to this same table, so the input can nest attributes as deep as its bytes
// allow. The len of 3 there is the highest index of the table, not a byte count.
const nla_policy inner[4] = {
    {},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_string, .len = 8},
    {.kind = nla_kind_nested, .len = 3, .nested_policy = inner},
};

// Entries are matched to types by position alone: A_SINT is 20, so its rule must stay the
// twenty-first entry.
const nla_policy policy[A_MAX + 1] = {
    {.strict_start_type = A_SINT},
    {.kind = nla_kind_u8},
    {.kind = nla_kind_u16},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u64},
    {.kind = nla_kind_string},
    {.kind = nla_kind_flag},
    {.kind = nla_kind_msecs},
    {.kind = nla_kind_nested, .len = 3, .nested_policy = inner},
    {.kind = nla_kind_nested_array, .len = 3, .nested_policy = inner},
    {.kind = nla_kind_nul_string, .len = 12},
    {.kind = nla_kind_binary, .len = 16},
    {.kind = nla_kind_s8},
    {.kind = nla_kind_s16},
    {.kind = nla_kind_s32},
    {.kind = nla_kind_s64},
    {.kind = nla_kind_bitfield32, .bitfield32_valid = 0x0f},
    {.kind = nla_kind_reject, .reject_message = "rejected"},
    {.kind = nla_kind_be16},
    {.kind = nla_kind_be32},
    {.kind = nla_kind_sint},
    {.kind = nla_kind_uint},
    {.kind = nla_kind_u8, .rule = nla_rule_range, .min = 2, .max = 9},
    {.kind = nla_kind_u32, .rule = nla_rule_min, .min = 100},
    {.kind = nla_kind_s16, .rule = nla_rule_max, .max = -3},
    {.kind = nla_kind_u32, .rule = nla_rule_mask, .mask = 0xf0f0},
    {.kind = nla_kind_u64, .rule = nla_rule_range_ptr, .range = &u64_range},
    {.kind = nla_kind_s64, .rule = nla_rule_range_ptr, .range_signed = &s64_range},
    {.kind = nla_kind_binary, .rule = nla_rule_range_warn_too_long, .min = 2, .max = 6},
    {.kind = nla_kind_string, .len = 4},
    {.kind = nla_kind_nested},
    {.kind = nla_kind_binary, .rule = nla_rule_function, .validate = even_length},
};

// The first input byte modulo 4 picks the entry, so a byte of 6 gives modes[2]. A fifth mode would
// need that divisor changed too.
constexpr unsigned modes[] = {nla_validate_liberal, nla_validate_strict, nla_reject_trailing | nla_strict_lengths,
                              nla_reject_unknown_type | nla_check_nested_flag};

}  // namespace

// The closing validate and find calls run even when the parse refuses the stream, so malformed
// input reaches them as well.
int fuzz_input(const uint8_t* data, size_t size)
{
    // At least one byte is needed for the mode, and it keeps size - 1 from wrapping around.
    if (size < 1 || size > 8192)
        return -1;
    fuzz::quiet_log();
    unsigned mode = modes[data[0] % 4];
    size_t len = size - 1;
    // The stream in a block of its exact size (the heap's blocks are
    // aligned as a message is).
    std::unique_ptr<char[]> exact(new char[len ? len : 1]);
    memcpy(exact.get(), data + 1, len);
    // With only the mode byte present, the parser gets a null head and length 0.
    const auto* head = reinterpret_cast<const nlattr*>(len ? exact.get() : nullptr);

    netlink_ext_ack extack = {};
    // One slot per type including A_MAX, all null at first, so a null slot means the attribute was
    // absent.
    nlattr* tb[A_MAX + 1] = {};
    if (__nla_parse(tb, A_MAX, head, int(len), policy, mode, &extack) == 0) {
        // The policy sets no length for A_STRING, so strings longer than this buffer reach the
        // copy.
        char small[6];
        if (tb[A_STRING])
            (void)nla_strscpy(small, tb[A_STRING], sizeof small);
        if (tb[A_NUL_STRING])
            kfree(nla_strdup(tb[A_NUL_STRING], GFP_KERNEL));
        if (tb[A_STRING_MAX])
            (void)nla_strcmp(tb[A_STRING_MAX], "abc");
        if (tb[A_BINARY]) {
            // As large as the longest payload the policy names for A_BINARY.
            u8 copy[16];
            (void)nla_memcpy(copy, tb[A_BINARY], sizeof copy);
            (void)nla_memcmp(tb[A_BINARY], copy, sizeof copy);
        }
        if (tb[A_NESTED]) {
            nlattr* in[4] = {};
            (void)__nla_parse(in, 3, static_cast<nlattr*>(nla_data(tb[A_NESTED])), nla_len(tb[A_NESTED]), inner,
                              mode, &extack);
        }
    }
    (void)__nla_validate(head, int(len), A_MAX, policy, mode, &extack);
    (void)nla_find(head, int(len), A_U32);
    return 0;
}

}  // namespace orvek

int fuzz::test_one_input(const uint8_t* data, size_t size) { return orvek::fuzz_input(data, size); }
