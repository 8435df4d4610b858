// Per-CPU variables.
//
// This build runs on one CPU, so a per-CPU variable is a single instance and
// the accessors return its address: there are no per-CPU areas to place
// copies in.
#pragma once

#define DEFINE_PER_CPU(type, name) type name
#define DECLARE_PER_CPU(type, name) extern type name

namespace orvek {

template <typename T>
inline T* this_cpu_ptr(T* var) { return var; }
template <typename T>
inline T* per_cpu_ptr(T* var, unsigned) { return var; }

}  // namespace orvek
