// The UTS namespace names (node name and the like).
//
// TODO(interim): the initial namespace's node name only.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

constexpr int __NEW_UTS_LEN = 64;

ORVEK_C_BEGIN
extern char init_uts_nodename[__NEW_UTS_LEN + 1];
ORVEK_C_END

ORVEK_C_BEGIN
// The initial UTS namespace's start-up.
void uts_ns_init();
ORVEK_C_END

}  // namespace orvek
