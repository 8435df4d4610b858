// The IPv6 policy rule record and the rules-core view of an IPv6 flow.
#pragma once

#include <orvek/fib_rules.h>
#include <orvek/flow.h>
#include <orvek/ip6_fib.h>

namespace orvek {

// Rule action 12: answer with the policy-failed entry.
constexpr u8 FR_ACT_POLICY_FAILED = 12;
// Rule flag: the rule's source prefix applies to the source the result would choose.
constexpr u32 FIB_RULE_FIND_SADDR = 0x00010000;

struct fib6_rule {
    fib_rule common;
    rt6key src;
    rt6key dst;
    u8 dscp;  // the traffic class with the ECN bits clear; 0 = any
};

struct fib6_rule_flow {
    flowi common;
    flowi6* fl6;
};

}  // namespace orvek
