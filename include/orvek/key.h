// Key retention: its start-up.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

ORVEK_C_BEGIN
void key_init();
ORVEK_C_END

}  // namespace orvek
