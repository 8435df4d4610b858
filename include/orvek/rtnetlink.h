// The RTNL: the mutex that serialises every change of the network
// configuration.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

ORVEK_C_BEGIN
// TODO(interim): the RTNL before rtnetlink: a plain mutex, without the
// deferred device work its release runs or the assertion reports.
void rtnl_lock();
void rtnl_unlock();
bool rtnl_is_locked();
ORVEK_C_END

}  // namespace orvek
