// TODO(interim): the empty default table, and a check that accepts every
// table, until ethtool defines its slots and their rules.
#include <orvek/ethtool.h>

namespace orvek {

constinit const ethtool_ops default_ethtool_ops = {.cap_flags = 0, .supported_coalesce_params = 0};

int ethtool_check_ops(const ethtool_ops*) { return 0; }

}  // namespace orvek
