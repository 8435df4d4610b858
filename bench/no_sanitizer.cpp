// The host platform's task switch tells AddressSanitizer about stack changes;
// this unsanitized build has no runtime to tell, so the calls do nothing.
#include <cstddef>

extern "C" {
void __sanitizer_start_switch_fiber(void**, const void*, std::size_t) {}
void __sanitizer_finish_switch_fiber(void*, const void**, std::size_t*) {}
}
