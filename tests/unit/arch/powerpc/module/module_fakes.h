// What the fake instruction store counts and how a test makes it fail.
#pragma once

#include <orvek/errno.h>

namespace module_test {

inline int patch_failures;  // the next this many stores fail with -EFAULT
inline int patches;

}  // namespace module_test
