// The attribute policy of IPv4 route messages, shared by route requests,
// route queries and dumps. Types from 30 on are checked strictly even when
// a request is parsed liberally.
#include <orvek/ip_fib.h>
#include <orvek/nlattr.h>
#include <orvek/route.h>

namespace orvek {

namespace {

constexpr nla_policy NONE = {.kind = nla_kind_unspec, .rule = 0, .len = 0, .strict_start_type = 0};
constexpr nla_policy U8 = {.kind = nla_kind_u8, .rule = 0, .len = 0, .strict_start_type = 0};
constexpr nla_policy U16 = {.kind = nla_kind_u16, .rule = 0, .len = 0, .strict_start_type = 0};
constexpr nla_policy U32 = {.kind = nla_kind_u32, .rule = 0, .len = 0, .strict_start_type = 0};
constexpr nla_policy NEST = {.kind = nla_kind_nested, .rule = 0, .len = 0};
// At least one next-hop record.
constexpr nla_policy MP = {.kind = nla_kind_unspec, .rule = 0, .len = 8, .strict_start_type = 0};

}  // namespace

constinit const nla_policy rtm_ipv4_policy[31] = {
    {.kind = nla_kind_unspec, .rule = 0, .len = 0, .strict_start_type = RTA_NH_ID},
    U32,  // 1
    U32,  // 2
    U32,  // 3
    U32,  // 4
    U32,  // 5
    U32,  // 6
    U32,  // 7
    NEST,  // 8
    MP,  // 9
    NONE,  // 10
    U32,  // 11
    NONE,  // 12
    NONE,  // 13
    NONE,  // 14
    U32,  // 15
    U32,  // 16
    NONE,  // 17
    NONE,  // 18
    NONE,  // 19
    NONE,  // 20
    U16,  // 21
    NEST,  // 22
    NONE,  // 23
    NONE,  // 24
    U32,  // 25
    NONE,  // 26
    U8,  // 27
    U16,  // 28
    U16,  // 29
    U32,  // 30
};

}  // namespace orvek
