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

ORVEK_C_BEGIN
extern const ethtool_ops default_ethtool_ops;
// 0, or -EINVAL when the table is inconsistent.
int ethtool_check_ops(const ethtool_ops* ops);
ORVEK_C_END

}  // namespace orvek
