// The clock-adjustment interface: the mode bits of an adjtimex request, the
// status bits of the clock discipline and the clock states it reports.
#pragma once

#include <orvek/types.h>

// The host C library defines these names as macros; they are hidden while
// the constants are declared.
#pragma push_macro("ADJ_OFFSET")
#undef ADJ_OFFSET
#pragma push_macro("ADJ_FREQUENCY")
#undef ADJ_FREQUENCY
#pragma push_macro("ADJ_MAXERROR")
#undef ADJ_MAXERROR
#pragma push_macro("ADJ_ESTERROR")
#undef ADJ_ESTERROR
#pragma push_macro("ADJ_STATUS")
#undef ADJ_STATUS
#pragma push_macro("ADJ_TIMECONST")
#undef ADJ_TIMECONST
#pragma push_macro("ADJ_TAI")
#undef ADJ_TAI
#pragma push_macro("ADJ_SETOFFSET")
#undef ADJ_SETOFFSET
#pragma push_macro("ADJ_MICRO")
#undef ADJ_MICRO
#pragma push_macro("ADJ_NANO")
#undef ADJ_NANO
#pragma push_macro("ADJ_TICK")
#undef ADJ_TICK
#pragma push_macro("ADJ_ADJTIME")
#undef ADJ_ADJTIME
#pragma push_macro("ADJ_OFFSET_SINGLESHOT")
#undef ADJ_OFFSET_SINGLESHOT
#pragma push_macro("ADJ_OFFSET_READONLY")
#undef ADJ_OFFSET_READONLY
#pragma push_macro("ADJ_OFFSET_SS_READ")
#undef ADJ_OFFSET_SS_READ
#pragma push_macro("STA_PLL")
#undef STA_PLL
#pragma push_macro("STA_PPSFREQ")
#undef STA_PPSFREQ
#pragma push_macro("STA_PPSTIME")
#undef STA_PPSTIME
#pragma push_macro("STA_FLL")
#undef STA_FLL
#pragma push_macro("STA_INS")
#undef STA_INS
#pragma push_macro("STA_DEL")
#undef STA_DEL
#pragma push_macro("STA_UNSYNC")
#undef STA_UNSYNC
#pragma push_macro("STA_FREQHOLD")
#undef STA_FREQHOLD
#pragma push_macro("STA_PPSSIGNAL")
#undef STA_PPSSIGNAL
#pragma push_macro("STA_PPSJITTER")
#undef STA_PPSJITTER
#pragma push_macro("STA_PPSWANDER")
#undef STA_PPSWANDER
#pragma push_macro("STA_PPSERROR")
#undef STA_PPSERROR
#pragma push_macro("STA_CLOCKERR")
#undef STA_CLOCKERR
#pragma push_macro("STA_NANO")
#undef STA_NANO
#pragma push_macro("STA_MODE")
#undef STA_MODE
#pragma push_macro("STA_CLK")
#undef STA_CLK
#pragma push_macro("STA_RONLY")
#undef STA_RONLY
#pragma push_macro("TIME_OK")
#undef TIME_OK
#pragma push_macro("TIME_INS")
#undef TIME_INS
#pragma push_macro("TIME_DEL")
#undef TIME_DEL
#pragma push_macro("TIME_OOP")
#undef TIME_OOP
#pragma push_macro("TIME_WAIT")
#undef TIME_WAIT
#pragma push_macro("TIME_ERROR")
#undef TIME_ERROR

namespace orvek {

// Mode bits of a request.
constexpr u32 ADJ_OFFSET = 0x0001;
// Each mode is a separate bit, so one request can OR several together, such as ADJ_FREQUENCY |
// ADJ_STATUS = 0x0012. The numbers are those of the Linux adjtimex interface, so renumbering one
// would change what existing callers ask for.
constexpr u32 ADJ_FREQUENCY = 0x0002;
constexpr u32 ADJ_MAXERROR = 0x0004;
constexpr u32 ADJ_ESTERROR = 0x0008;
// Selects the status word as a field to set. The STA_ bits below travel in that word, not among
// the modes, so equal numbers do not clash: 0x0010 is ADJ_STATUS here and STA_INS there.
constexpr u32 ADJ_STATUS = 0x0010;
constexpr u32 ADJ_TIMECONST = 0x0020;
constexpr u32 ADJ_TAI = 0x0080;
constexpr u32 ADJ_SETOFFSET = 0x0100;
// The unit is chosen by two bits, not by one being set or clear, so a request with neither names
// no unit.
constexpr u32 ADJ_MICRO = 0x1000;
constexpr u32 ADJ_NANO = 0x2000;
constexpr u32 ADJ_TICK = 0x4000;
constexpr u32 ADJ_ADJTIME = 0x8000;  // the adjtime form, always with ADJ_OFFSET
// Works out to 0x8001. Plain ADJ_OFFSET shares the low bit, so a non-zero AND with this value does
// not prove the adjtime form; test ADJ_ADJTIME or compare both bits.
constexpr u32 ADJ_OFFSET_SINGLESHOT = ADJ_ADJTIME | ADJ_OFFSET;
// Reuses the bit 0x2000, so its meaning hangs on ADJ_ADJTIME: look at that bit first, or a
// read-only query is taken for a choice of nanoseconds.
constexpr u32 ADJ_OFFSET_READONLY = ADJ_NANO;  // with ADJ_ADJTIME: only read
// 0x8001 | 0x2000 = 0xa001.
constexpr u32 ADJ_OFFSET_SS_READ = ADJ_OFFSET_SINGLESHOT | ADJ_OFFSET_READONLY;

// Status bits.
constexpr int STA_PLL = 0x0001;
constexpr int STA_PPSFREQ = 0x0002;
constexpr int STA_PPSTIME = 0x0004;
constexpr int STA_FLL = 0x0008;
// The leap-second requests: STA_INS asks for a second to be inserted and STA_DEL for one to be
// deleted. The clock states TIME_INS and TIME_DEL report them with different numbers (1 and 2).
constexpr int STA_INS = 0x0010;
constexpr int STA_DEL = 0x0020;
constexpr int STA_UNSYNC = 0x0040;
constexpr int STA_FREQHOLD = 0x0080;
constexpr int STA_PPSSIGNAL = 0x0100;
constexpr int STA_PPSJITTER = 0x0200;
constexpr int STA_PPSWANDER = 0x0400;
constexpr int STA_PPSERROR = 0x0800;
constexpr int STA_CLOCKERR = 0x1000;
// Lies inside STA_RONLY, so the unit is switched through the modes ADJ_NANO and ADJ_MICRO rather
// than by writing this bit.
constexpr int STA_NANO = 0x2000;
constexpr int STA_MODE = 0x4000;
constexpr int STA_CLK = 0x8000;
// Covers the eight bits from STA_PPSSIGNAL (0x0100) to STA_CLK (0x8000). Keeping them from the old
// status 0x2001 while taking the rest from a requested 0x0040 gives 0x2040.
constexpr int STA_RONLY = 0xff00;  // bits a request cannot change

// Clock states (the result of adjtimex).
constexpr int TIME_OK = 0;
// The states are consecutive numbers, not bits, so compare them for equality: TIME_INS | TIME_DEL
// would equal TIME_OOP.
constexpr int TIME_INS = 1;
constexpr int TIME_DEL = 2;
constexpr int TIME_OOP = 3;
constexpr int TIME_WAIT = 4;
// A positive state like the others, distinct from a failed call's negative error.
constexpr int TIME_ERROR = 5;

}  // namespace orvek

#pragma pop_macro("ADJ_OFFSET")
#pragma pop_macro("ADJ_FREQUENCY")
#pragma pop_macro("ADJ_MAXERROR")
#pragma pop_macro("ADJ_ESTERROR")
#pragma pop_macro("ADJ_STATUS")
#pragma pop_macro("ADJ_TIMECONST")
#pragma pop_macro("ADJ_TAI")
#pragma pop_macro("ADJ_SETOFFSET")
#pragma pop_macro("ADJ_MICRO")
#pragma pop_macro("ADJ_NANO")
#pragma pop_macro("ADJ_TICK")
#pragma pop_macro("ADJ_ADJTIME")
#pragma pop_macro("ADJ_OFFSET_SINGLESHOT")
#pragma pop_macro("ADJ_OFFSET_READONLY")
#pragma pop_macro("ADJ_OFFSET_SS_READ")
#pragma pop_macro("STA_PLL")
#pragma pop_macro("STA_PPSFREQ")
#pragma pop_macro("STA_PPSTIME")
#pragma pop_macro("STA_FLL")
#pragma pop_macro("STA_INS")
#pragma pop_macro("STA_DEL")
#pragma pop_macro("STA_UNSYNC")
#pragma pop_macro("STA_FREQHOLD")
#pragma pop_macro("STA_PPSSIGNAL")
#pragma pop_macro("STA_PPSJITTER")
#pragma pop_macro("STA_PPSWANDER")
#pragma pop_macro("STA_PPSERROR")
#pragma pop_macro("STA_CLOCKERR")
#pragma pop_macro("STA_NANO")
#pragma pop_macro("STA_MODE")
#pragma pop_macro("STA_CLK")
#pragma pop_macro("STA_RONLY")
#pragma pop_macro("TIME_OK")
#pragma pop_macro("TIME_INS")
#pragma pop_macro("TIME_DEL")
#pragma pop_macro("TIME_OOP")
#pragma pop_macro("TIME_WAIT")
#pragma pop_macro("TIME_ERROR")
