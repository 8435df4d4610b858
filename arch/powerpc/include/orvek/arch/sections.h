// The image's code ranges, bounded by the symbols of its link.
#pragma once

extern "C" {
extern char _text[], _etext[], _sinittext[], _einittext[];
}

namespace orvek {

inline unsigned long arch_text_start() { return reinterpret_cast<unsigned long>(_text); }
inline unsigned long arch_text_end() { return reinterpret_cast<unsigned long>(_etext); }
inline unsigned long arch_inittext_start() { return reinterpret_cast<unsigned long>(_sinittext); }
inline unsigned long arch_inittext_end() { return reinterpret_cast<unsigned long>(_einittext); }

}  // namespace orvek
