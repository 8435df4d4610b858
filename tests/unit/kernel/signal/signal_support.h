// Shared by the signal tests.
#pragma once

namespace signal_test {

inline constexpr unsigned long HANDLER = 0x10000000;  // a user handler address

}  // namespace signal_test
