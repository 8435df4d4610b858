// What the offload tests share with their program's start-up.
#pragma once

#include <set>

namespace offload_test {

// Capabilities the wrapped capable() refuses (all others are held).
extern std::set<int> caps_denied;

}  // namespace offload_test
