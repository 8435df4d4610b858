// The start-up of the struct_ops tests: the board boots through its
// initcalls and every test runs as PID 1 with user pages mapped.
#include "../bpf_main.cpp"
