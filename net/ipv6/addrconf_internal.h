// Address configuration's private interfaces.
#pragma once

#include <orvek/seq_file.h>

namespace orvek {

// The iterator of /proc/net/if_inet6; its private block starts with the
// namespace, as every network /proc file's does.
const seq_operations* if6_proc_seq_ops();

}  // namespace orvek
