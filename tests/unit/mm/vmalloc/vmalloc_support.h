// What the vmalloc tests share.
#pragma once

namespace vmalloc_test {

// The page size the tests count their sizes and addresses in.
inline constexpr unsigned long PAGE = 4096;

}  // namespace vmalloc_test
