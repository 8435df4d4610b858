// Key retention: its start-up.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct user_namespace;

ORVEK_C_BEGIN
void key_init();
// TODO(interim): drops the keyrings a user namespace registered; no
// namespace registers any while keys are not retained.
void key_free_user_ns(user_namespace* ns);
ORVEK_C_END

}  // namespace orvek
