// AddressSanitizer's defaults for every unit-test program. The host build's
// UBSan checks trap (cmake/target-host.cmake): a failed check executes an
// illegal instruction, and handle_sigill makes AddressSanitizer report that
// signal with the stack, symbolized to the check's file and line, instead of
// the program dying silently. The kernel's objects have no unwind tables, so
// fatal reports walk the stack by the frame pointers, as allocation records
// always do.
extern "C" const char* __asan_default_options()
{
    return "handle_sigill=1:fast_unwind_on_fatal=1";
}
