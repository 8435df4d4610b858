// The image's code ranges and its writable data, bounded by the symbols of its link (declared
// with the image's other link symbols in <orvek/arch/setup.h>).
#pragma once

#include <orvek/arch/setup.h>

namespace orvek {

inline unsigned long arch_text_start() { return reinterpret_cast<unsigned long>(_text); }
inline unsigned long arch_text_end() { return reinterpret_cast<unsigned long>(_etext); }
inline unsigned long arch_inittext_start() { return reinterpret_cast<unsigned long>(_sinittext); }
inline unsigned long arch_inittext_end() { return reinterpret_cast<unsigned long>(_einittext); }
// The writable data, initialised and zeroed (the zeroed part follows it).
inline unsigned long arch_data_start() { return reinterpret_cast<unsigned long>(_sdata); }
inline unsigned long arch_data_end() { return reinterpret_cast<unsigned long>(__bss_stop); }

}  // namespace orvek
