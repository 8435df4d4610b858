// Pieces shared by the slab tests.
#pragma once

#include <orvek/gfp.h>

namespace slab_test {

// The allocation flags most of the tests allocate with.
inline constexpr orvek::gfp_t KERNEL = orvek::GFP_KERNEL;

}  // namespace slab_test
