// ethtool: a network driver's table of settings and diagnostics operations.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

// TODO(interim): the table is opaque to the device core, which only installs
// the empty default and checks it, until ethtool defines its slots.
struct ethtool_ops {
    u32 cap_flags;
    u32 supported_coalesce_params;
};

// A self-test request and its answer (the published layout): flags in and
// out, then len 64-bit results.
struct ethtool_test {
    u32 cmd;
    u32 flags;
    u32 reserved;
    u32 len;
    u64 data[];
};
constexpr u32 ETH_TEST_FL_OFFLINE = 1u << 0;
constexpr u32 ETH_TEST_FL_FAILED = 1u << 1;
constexpr unsigned ETH_GSTRING_LEN = 32;

ORVEK_C_BEGIN
extern const ethtool_ops default_ethtool_ops;
// 0, or -EINVAL when the table is inconsistent.
int ethtool_check_ops(const ethtool_ops* ops);
ORVEK_C_END

}  // namespace orvek
