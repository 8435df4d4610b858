// What the scheduler's own files share.
#pragma once

namespace orvek {

// Sets up the built-in no-op instance's lists before the first device
// registers.
void qdisc_builtin_init();

}  // namespace orvek
