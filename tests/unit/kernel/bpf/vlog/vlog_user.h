// The log tests' user memory (main.cpp): every address from this one on
// faults; UINTPTR_MAX when none does.
#pragma once

#include <cstdint>

extern uintptr_t vlog_fault_from;
