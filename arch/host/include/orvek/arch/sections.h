// The code and data ranges of a host test program: its executable segment
// up to the end of its text, and from the start of its data to its end, as
// the host's link lays them out. The host has no separate init text; its
// range is empty.
#pragma once

extern "C" {
// The test program's link symbols: its start, the end of its code, the
// start of its data, its end.
extern char __executable_start[], etext[], __data_start[], _end[];
}

namespace orvek {

// Where the executable segment starts (arch/host/kernel/sections.cpp): the
// read-only data the link may place before it are no code.
unsigned long arch_text_start();
inline unsigned long arch_text_end() { return reinterpret_cast<unsigned long>(etext); }
inline unsigned long arch_inittext_start() { return 0; }
inline unsigned long arch_inittext_end() { return 0; }
// The writable data, initialised and zeroed.
inline unsigned long arch_data_start() { return reinterpret_cast<unsigned long>(__data_start); }
inline unsigned long arch_data_end() { return reinterpret_cast<unsigned long>(_end); }

}  // namespace orvek
