// Terminal settings as user programs see them: the settings records, the
// flag and speed-code values of the board's ABI, the control-character
// indices, the line-discipline numbers and the terminal ioctl commands.
//
// The host C library defines macros of many of these names, with other
// values. They are hidden while the constants are declared and restored
// afterwards (as in <orvek/errno.h>), so this header and the standard
// library may be included in any order. A test that uses these names does
// not include the host's terminal headers, whose macros would replace them.
#pragma once

#include <orvek/types.h>

#pragma push_macro("NCCS")
#undef NCCS
#pragma push_macro("NCC")
#undef NCC
#pragma push_macro("SG_CBREAK")
#undef SG_CBREAK
#pragma push_macro("SG_ECHO")
#undef SG_ECHO
#pragma push_macro("SG_CRMOD")
#undef SG_CRMOD
#pragma push_macro("SG_RAW")
#undef SG_RAW
#pragma push_macro("VINTR")
#undef VINTR
#pragma push_macro("VQUIT")
#undef VQUIT
#pragma push_macro("VERASE")
#undef VERASE
#pragma push_macro("VKILL")
#undef VKILL
#pragma push_macro("VEOF")
#undef VEOF
#pragma push_macro("VMIN")
#undef VMIN
#pragma push_macro("VEOL")
#undef VEOL
#pragma push_macro("VTIME")
#undef VTIME
#pragma push_macro("VEOL2")
#undef VEOL2
#pragma push_macro("VSWTC")
#undef VSWTC
#pragma push_macro("VWERASE")
#undef VWERASE
#pragma push_macro("VREPRINT")
#undef VREPRINT
#pragma push_macro("VSUSP")
#undef VSUSP
#pragma push_macro("VSTART")
#undef VSTART
#pragma push_macro("VSTOP")
#undef VSTOP
#pragma push_macro("VLNEXT")
#undef VLNEXT
#pragma push_macro("VDISCARD")
#undef VDISCARD
#pragma push_macro("IGNBRK")
#undef IGNBRK
#pragma push_macro("BRKINT")
#undef BRKINT
#pragma push_macro("IGNPAR")
#undef IGNPAR
#pragma push_macro("PARMRK")
#undef PARMRK
#pragma push_macro("INPCK")
#undef INPCK
#pragma push_macro("ISTRIP")
#undef ISTRIP
#pragma push_macro("INLCR")
#undef INLCR
#pragma push_macro("IGNCR")
#undef IGNCR
#pragma push_macro("ICRNL")
#undef ICRNL
#pragma push_macro("IXON")
#undef IXON
#pragma push_macro("IXOFF")
#undef IXOFF
#pragma push_macro("IXANY")
#undef IXANY
#pragma push_macro("IUCLC")
#undef IUCLC
#pragma push_macro("IMAXBEL")
#undef IMAXBEL
#pragma push_macro("IUTF8")
#undef IUTF8
#pragma push_macro("OPOST")
#undef OPOST
#pragma push_macro("ONLCR")
#undef ONLCR
#pragma push_macro("OLCUC")
#undef OLCUC
#pragma push_macro("OCRNL")
#undef OCRNL
#pragma push_macro("ONOCR")
#undef ONOCR
#pragma push_macro("ONLRET")
#undef ONLRET
#pragma push_macro("TABDLY")
#undef TABDLY
#pragma push_macro("XTABS")
#undef XTABS
#pragma push_macro("CBAUD")
#undef CBAUD
#pragma push_macro("CIBAUD")
#undef CIBAUD
#pragma push_macro("IBSHIFT")
#undef IBSHIFT
#pragma push_macro("CSIZE")
#undef CSIZE
#pragma push_macro("CS5")
#undef CS5
#pragma push_macro("CS6")
#undef CS6
#pragma push_macro("CS7")
#undef CS7
#pragma push_macro("CS8")
#undef CS8
#pragma push_macro("CSTOPB")
#undef CSTOPB
#pragma push_macro("CREAD")
#undef CREAD
#pragma push_macro("PARENB")
#undef PARENB
#pragma push_macro("PARODD")
#undef PARODD
#pragma push_macro("HUPCL")
#undef HUPCL
#pragma push_macro("CLOCAL")
#undef CLOCAL
#pragma push_macro("ADDRB")
#undef ADDRB
#pragma push_macro("CMSPAR")
#undef CMSPAR
#pragma push_macro("CRTSCTS")
#undef CRTSCTS
#pragma push_macro("B0")
#undef B0
#pragma push_macro("B50")
#undef B50
#pragma push_macro("B75")
#undef B75
#pragma push_macro("B110")
#undef B110
#pragma push_macro("B134")
#undef B134
#pragma push_macro("B150")
#undef B150
#pragma push_macro("B200")
#undef B200
#pragma push_macro("B300")
#undef B300
#pragma push_macro("B600")
#undef B600
#pragma push_macro("B1200")
#undef B1200
#pragma push_macro("B1800")
#undef B1800
#pragma push_macro("B2400")
#undef B2400
#pragma push_macro("B4800")
#undef B4800
#pragma push_macro("B9600")
#undef B9600
#pragma push_macro("B19200")
#undef B19200
#pragma push_macro("B38400")
#undef B38400
#pragma push_macro("B57600")
#undef B57600
#pragma push_macro("B115200")
#undef B115200
#pragma push_macro("B230400")
#undef B230400
#pragma push_macro("B460800")
#undef B460800
#pragma push_macro("B500000")
#undef B500000
#pragma push_macro("B576000")
#undef B576000
#pragma push_macro("B921600")
#undef B921600
#pragma push_macro("B1000000")
#undef B1000000
#pragma push_macro("B1152000")
#undef B1152000
#pragma push_macro("B1500000")
#undef B1500000
#pragma push_macro("B2000000")
#undef B2000000
#pragma push_macro("B2500000")
#undef B2500000
#pragma push_macro("B3000000")
#undef B3000000
#pragma push_macro("B3500000")
#undef B3500000
#pragma push_macro("B4000000")
#undef B4000000
#pragma push_macro("BOTHER")
#undef BOTHER
#pragma push_macro("ECHOKE")
#undef ECHOKE
#pragma push_macro("ECHOE")
#undef ECHOE
#pragma push_macro("ECHOK")
#undef ECHOK
#pragma push_macro("ECHO")
#undef ECHO
#pragma push_macro("ECHONL")
#undef ECHONL
#pragma push_macro("ECHOPRT")
#undef ECHOPRT
#pragma push_macro("ECHOCTL")
#undef ECHOCTL
#pragma push_macro("ISIG")
#undef ISIG
#pragma push_macro("ICANON")
#undef ICANON
#pragma push_macro("IEXTEN")
#undef IEXTEN
#pragma push_macro("TOSTOP")
#undef TOSTOP
#pragma push_macro("EXTPROC")
#undef EXTPROC
#pragma push_macro("NOFLSH")
#undef NOFLSH
#pragma push_macro("N_TTY")
#undef N_TTY
#pragma push_macro("N_NULL")
#undef N_NULL
#pragma push_macro("NR_LDISCS")
#undef NR_LDISCS
#pragma push_macro("TIOCM_DTR")
#undef TIOCM_DTR
#pragma push_macro("TIOCM_RTS")
#undef TIOCM_RTS
#pragma push_macro("TIOCM_CTS")
#undef TIOCM_CTS
#pragma push_macro("TIOCM_CAR")
#undef TIOCM_CAR
#pragma push_macro("TIOCM_RNG")
#undef TIOCM_RNG
#pragma push_macro("TIOCM_DSR")
#undef TIOCM_DSR
#pragma push_macro("TIOCM_OUT1")
#undef TIOCM_OUT1
#pragma push_macro("TIOCM_OUT2")
#undef TIOCM_OUT2
#pragma push_macro("TIOCM_LOOP")
#undef TIOCM_LOOP
#pragma push_macro("TCGETS")
#undef TCGETS
#pragma push_macro("TCSETS")
#undef TCSETS
#pragma push_macro("TCSETSW")
#undef TCSETSW
#pragma push_macro("TCSETSF")
#undef TCSETSF
#pragma push_macro("TCGETA")
#undef TCGETA
#pragma push_macro("TCSETA")
#undef TCSETA
#pragma push_macro("TCSETAW")
#undef TCSETAW
#pragma push_macro("TCSETAF")
#undef TCSETAF
#pragma push_macro("TIOCGETP")
#undef TIOCGETP
#pragma push_macro("TIOCSETP")
#undef TIOCSETP
#pragma push_macro("TIOCSETN")
#undef TIOCSETN
#pragma push_macro("TIOCGETC")
#undef TIOCGETC
#pragma push_macro("TIOCSETC")
#undef TIOCSETC
#pragma push_macro("TIOCGLTC")
#undef TIOCGLTC
#pragma push_macro("TIOCSLTC")
#undef TIOCSLTC
#pragma push_macro("TIOCGSOFTCAR")
#undef TIOCGSOFTCAR
#pragma push_macro("TIOCSSOFTCAR")
#undef TIOCSSOFTCAR
#pragma push_macro("TIOCGLCKTRMIOS")
#undef TIOCGLCKTRMIOS
#pragma push_macro("TIOCSLCKTRMIOS")
#undef TIOCSLCKTRMIOS
#pragma push_macro("TCSBRK")
#undef TCSBRK
#pragma push_macro("TCXONC")
#undef TCXONC
#pragma push_macro("TCFLSH")
#undef TCFLSH
#pragma push_macro("TCSBRKP")
#undef TCSBRKP
#pragma push_macro("TIOCSBRK")
#undef TIOCSBRK
#pragma push_macro("TIOCCBRK")
#undef TIOCCBRK
#pragma push_macro("TCOOFF")
#undef TCOOFF
#pragma push_macro("TCOON")
#undef TCOON
#pragma push_macro("TCIOFF")
#undef TCIOFF
#pragma push_macro("TCION")
#undef TCION
#pragma push_macro("TCIFLUSH")
#undef TCIFLUSH
#pragma push_macro("TCOFLUSH")
#undef TCOFLUSH
#pragma push_macro("TCIOFLUSH")
#undef TCIOFLUSH
#pragma push_macro("TIOCEXCL")
#undef TIOCEXCL
#pragma push_macro("TIOCNXCL")
#undef TIOCNXCL
#pragma push_macro("TIOCSTI")
#undef TIOCSTI
#pragma push_macro("TIOCMGET")
#undef TIOCMGET
#pragma push_macro("TIOCMBIS")
#undef TIOCMBIS
#pragma push_macro("TIOCMBIC")
#undef TIOCMBIC
#pragma push_macro("TIOCMSET")
#undef TIOCMSET
#pragma push_macro("TIOCCONS")
#undef TIOCCONS
#pragma push_macro("TIOCGSERIAL")
#undef TIOCGSERIAL
#pragma push_macro("TIOCSSERIAL")
#undef TIOCSSERIAL
#pragma push_macro("TIOCSETD")
#undef TIOCSETD
#pragma push_macro("TIOCGETD")
#undef TIOCGETD
#pragma push_macro("TIOCVHANGUP")
#undef TIOCVHANGUP
#pragma push_macro("TIOCGICOUNT")
#undef TIOCGICOUNT
#pragma push_macro("TIOCGDEV")
#undef TIOCGDEV
#pragma push_macro("TIOCGEXCL")
#undef TIOCGEXCL
#pragma push_macro("TIOCGWINSZ")
#undef TIOCGWINSZ
#pragma push_macro("TIOCSWINSZ")
#undef TIOCSWINSZ
#pragma push_macro("TIOCGPTPEER")
#undef TIOCGPTPEER
#pragma push_macro("TIOCOUTQ")
#undef TIOCOUTQ
#pragma push_macro("TIOCINQ")
#undef TIOCINQ
#pragma push_macro("TIOCPKT_DATA")
#undef TIOCPKT_DATA
#pragma push_macro("TIOCPKT_FLUSHREAD")
#undef TIOCPKT_FLUSHREAD
#pragma push_macro("TIOCNOTTY")
#undef TIOCNOTTY
#pragma push_macro("TIOCSCTTY")
#undef TIOCSCTTY
#pragma push_macro("TIOCGPGRP")
#undef TIOCGPGRP
#pragma push_macro("TIOCSPGRP")
#undef TIOCSPGRP
#pragma push_macro("TIOCGSID")
#undef TIOCGSID

namespace orvek {

// ---- Records ----------------------------------------------------------------

// A line speed in bits per second.
using speed_t = u32;

// Number of control characters in a terminal setting.
constexpr unsigned NCCS = 19;
// Number of control characters in the old terminal record.
constexpr unsigned NCC = 10;

// The terminal setting: the in-memory record of a tty and the user layout of
// the get/set commands. Speeds are in bits per second; the speed codes in the
// control flags select what the speed fields mean (see BOTHER).
struct kernel_termios {
    // Of the input flag constants below the highest is 0x4000, so a conversion from the 16-bit
    // word of termio loses none of them.
    u32 c_iflag;
    u32 c_oflag;
    // Several fields share this word: the output speed code in bits 0 to 7, the character size in
    // bits 8 and 9, the input speed code in bits 16 to 23, and single flags around them. Change
    // one field by clearing its mask first, so that the others stay as they were.
    u32 c_cflag;
    // TOSTOP, EXTPROC and NOFLSH lie above bit 15, out of reach of the 16-bit c_lflag of termio.
    u32 c_lflag;
    // Indexed by the V* constants. The highest of them is VDISCARD at 16, so slots 17 and 18 have
    // no name here but still count in the layout.
    u8 c_cc[NCCS];
    // One byte is enough for a discipline number, as the registry holds 0 to 30. It comes after
    // the control characters here but before them in termio, so the two records cannot be copied
    // over each other as blocks.
    u8 c_line;
    // A full word, since a rate such as 115200 does not fit in 16 bits.
    u32 c_ispeed;
    u32 c_ospeed;
};
// User programs exchange this record byte for byte, so its size is fixed. The same 44 appears as
// 0x2C in the numbers of TCGETS, TCSETS, TCSETSW and TCSETSF; a change of size would leave those
// commands describing another record.
static_assert(sizeof(kernel_termios) == 44);
// Four flag words of 4 bytes each come first: 4 * 4 = 16.
static_assert(__builtin_offsetof(kernel_termios, c_cc) == 16);
static_assert(__builtin_offsetof(kernel_termios, c_line) == 35);
// The 19 control characters end at 35 and c_line fills that byte, so the speeds start aligned at
// 36 with no padding. With NCCS at 20, c_line would move to 36, this field to 40, and the record
// would grow to 48 bytes.
static_assert(__builtin_offsetof(kernel_termios, c_ispeed) == 36);
static_assert(__builtin_offsetof(kernel_termios, c_ospeed) == 40);

// The old terminal record: the low 16 bits of each flag word, the discipline
// and the first ten control characters.
struct termio {
    u16 c_iflag;
    u16 c_oflag;
    // The output speed code, character size and the flags up to CLOCAL (0x8000) fit. The input
    // speed code, ADDRB, CMSPAR and CRTSCTS lie in the upper half and cannot be expressed here; a
    // conversion into kernel_termios has to take those bits from somewhere else.
    u16 c_cflag;
    u16 c_lflag;
    u8 c_line;
    // Holds indices 0 to 9, VINTR to VSWTC. VWERASE (10) and the later indices are past the end of
    // this array, so a loop over the characters must stop at NCC, not NCCS.
    u8 c_cc[NCC];
};
// The fields end at 9 + 10 = 19; the 2-byte alignment of the flag words adds one byte of padding
// at the end. The size is 0x14 in hexadecimal, as found in TCGETA and the three TCSETA commands.
static_assert(sizeof(termio) == 20);
static_assert(__builtin_offsetof(termio, c_line) == 8);
static_assert(__builtin_offsetof(termio, c_cc) == 9);

// Window size in characters and pixels.
struct winsize {
    u16 ws_row;
    u16 ws_col;
    u16 ws_xpixel;
    u16 ws_ypixel;
};
// Four 16-bit fields without padding; the 8 is also the size part of TIOCGWINSZ (0x4008....) and
// TIOCSWINSZ (0x8008....).
static_assert(sizeof(winsize) == 8);

// Legacy line record (TIOCGETP/TIOCSETP).
struct sgttyb {
    // A single byte, too small for a rate in bits per second: 9600 is 0x2580. Only a speed code
    // fits here, unlike the speed fields of kernel_termios.
    u8 sg_ispeed;
    u8 sg_ospeed;
    // The erase and kill characters travel inside this record; the other legacy characters are
    // split between tchars and ltchars.
    u8 sg_erase;
    u8 sg_kill;
    // Takes the SG_* bits, which are numbered apart from the flag words of kernel_termios and need
    // translating, not copying.
    s16 sg_flags;
};
// Four single bytes put the 16-bit flags at offset 4, already aligned, so nothing is padded.
static_assert(sizeof(sgttyb) == 6);

// Legacy special characters (TIOCGETC/TIOCSETC).
struct tchars {
    u8 t_intrc;
    u8 t_quitc;
    u8 t_startc;
    u8 t_stopc;
    u8 t_eofc;
    u8 t_brkc;
};
// This record, ltchars and sgttyb are all 6 bytes long, so size cannot tell them apart; the
// command number alone says which one the user pointer refers to.
static_assert(sizeof(tchars) == 6);

// Legacy local special characters (TIOCGLTC/TIOCSLTC).
struct ltchars {
    u8 t_suspc;
    u8 t_dsuspc;
    u8 t_rprntc;
    u8 t_flushc;
    u8 t_werasc;
    u8 t_lnextc;
};
static_assert(sizeof(ltchars) == 6);

// Legacy line-record flag bits.
constexpr int SG_CBREAK = 0x02;
// Equal to ECHO (0x08), but that match does not extend to the rest: SG_CRMOD (0x10) has the value
// of ECHONL and SG_RAW (0x20) that of ECHOPRT.
constexpr int SG_ECHO = 0x08;
constexpr int SG_CRMOD = 0x10;
constexpr int SG_RAW = 0x20;

// ---- Control-character indices -----------------------------------------------

constexpr unsigned VINTR = 0;
// The order of these indices is part of the user ABI, since programs fill c_cc by position.
// Renumbering one would silently exchange the meaning of two characters without changing the
// record's size.
constexpr unsigned VQUIT = 1;
constexpr unsigned VERASE = 2;
constexpr unsigned VKILL = 3;
constexpr unsigned VEOF = 4;
// A count, not a character: the least number of bytes a read waits for when ICANON is off. It has
// a slot of its own beside VEOF, so the two modes do not overwrite each other's setting.
constexpr unsigned VMIN = 5;
constexpr unsigned VEOL = 6;
// A time in tenths of a second, used with VMIN when ICANON is off. One byte limits it to 255, or
// 25.5 seconds. It is kept apart from VEOL.
constexpr unsigned VTIME = 7;
constexpr unsigned VEOL2 = 8;
// The last index that fits in the ten characters of termio.
constexpr unsigned VSWTC = 9;
// From here on the characters exist only in kernel_termios, not in the old record.
constexpr unsigned VWERASE = 10;
constexpr unsigned VREPRINT = 11;
constexpr unsigned VSUSP = 12;
constexpr unsigned VSTART = 13;
constexpr unsigned VSTOP = 14;
constexpr unsigned VLNEXT = 15;
constexpr unsigned VDISCARD = 16;

// ---- Input flags --------------------------------------------------------------

constexpr u32 IGNBRK = 0x1;
// Has an effect only while IGNBRK is clear, because an ignored break never gets as far as raising
// an interrupt.
constexpr u32 BRKINT = 0x2;
constexpr u32 IGNPAR = 0x4;
// Marks a byte with a parity or framing error by putting 0xFF 0x00 in front of it; IGNPAR, which
// drops such bytes, takes precedence.
constexpr u32 PARMRK = 0x8;
constexpr u32 INPCK = 0x10;
constexpr u32 ISTRIP = 0x20;
constexpr u32 INLCR = 0x40;
// Comes before ICRNL in effect: a carriage return that is dropped is no longer there to be turned
// into a newline.
constexpr u32 IGNCR = 0x80;
constexpr u32 ICRNL = 0x100;
// IXON and IXOFF act in opposite directions. With IXON, received stop and start characters (VSTOP,
// VSTART) hold and release our output; with IXOFF, we send them to hold the other side.
constexpr u32 IXON = 0x200;
constexpr u32 IXOFF = 0x400;
constexpr u32 IXANY = 0x800;
constexpr u32 IUCLC = 0x1000;
constexpr u32 IMAXBEL = 0x2000;
// Tells line editing that input is UTF-8, so that one erase removes a whole character, not just
// its last byte.
constexpr u32 IUTF8 = 0x4000;

// ---- Output flags -------------------------------------------------------------

constexpr u32 OPOST = 0x1;
// This and the other output flags count only while OPOST is set; without it, output passes through
// unchanged.
constexpr u32 ONLCR = 0x2;
constexpr u32 OLCUC = 0x4;
constexpr u32 OCRNL = 0x8;
constexpr u32 ONOCR = 0x10;
constexpr u32 ONLRET = 0x20;
// A mask over two bits, not a flag.
constexpr u32 TABDLY = 0xC00;
// Both bits of TABDLY set means that tabs are expanded to spaces. Test it as (c_oflag & TABDLY) ==
// XTABS; a plain non-zero test would also accept 0x400 and 0x800.
constexpr u32 XTABS = 0xC00;

// ---- Control flags ------------------------------------------------------------

// Output speed code (low byte) and input speed code (bits 16 to 23).
constexpr u32 CBAUD = 0x000000FF;
// The output mask moved up by IBSHIFT: 0xFF << 16 = 0x00FF0000. A 9600 input code is therefore
// B9600 << 16 = 0x000D0000, and is read back by masking and shifting down again.
constexpr u32 CIBAUD = 0x00FF0000;
constexpr unsigned IBSHIFT = 16;
// The mask of a two-bit field whose values 0 to 3 stand for 5 to 8 data bits. Clear it before
// setting a size: going from CS8 to CS7 by OR alone gives 0x300 | 0x200 = 0x300, which is still
// CS8.
constexpr u32 CSIZE = 0x300;
// Zero, so it cannot be found with a bit test; compare (c_cflag & CSIZE) with it.
constexpr u32 CS5 = 0x000;
constexpr u32 CS6 = 0x100;
constexpr u32 CS7 = 0x200;
constexpr u32 CS8 = 0x300;
constexpr u32 CSTOPB = 0x400;
// An example of the whole word: 9600 bits per second, eight data bits, receiver on and no parity
// is 0x0D | 0x300 | 0x800 = 0xB0D.
constexpr u32 CREAD = 0x800;
constexpr u32 PARENB = 0x1000;
// Chooses odd over even parity, and matters only with PARENB set.
constexpr u32 PARODD = 0x2000;
constexpr u32 HUPCL = 0x4000;
// Has the modem status lines ignored, so that an open need not wait for carrier. It is the highest
// control flag that fits in termio.
constexpr u32 CLOCAL = 0x8000;
// A ninth address bit per character.
constexpr u32 ADDRB = 0x20000000;
// Mark or space ("stick") parity: with PARENB the parity bit is fixed, set
// by PARODD, cleared without it.
constexpr u32 CMSPAR = 0x40000000;
// The top bit of the word, so the flag type must be unsigned; as a 32-bit signed value it would be
// negative.
constexpr u32 CRTSCTS = 0x80000000;

// Speed codes: indices of the speed table; BOTHER takes the speed field.
constexpr u32 B0 = 0x00;
// The codes run without gaps and rise with the speed up to B4000000, so a table indexed by them
// needs 31 entries, 0 to 0x1E. Inserting a rate in the middle would shift the later codes and
// break programs already built. B0 itself is not a rate: by termios convention it asks for a
// hang-up.
constexpr u32 B50 = 0x01;
constexpr u32 B75 = 0x02;
constexpr u32 B110 = 0x03;
// The nominal rate is 134.5, which the name rounds down.
constexpr u32 B134 = 0x04;
constexpr u32 B150 = 0x05;
constexpr u32 B200 = 0x06;
constexpr u32 B300 = 0x07;
constexpr u32 B600 = 0x08;
constexpr u32 B1200 = 0x09;
constexpr u32 B1800 = 0x0A;
constexpr u32 B2400 = 0x0B;
constexpr u32 B4800 = 0x0C;
constexpr u32 B9600 = 0x0D;
constexpr u32 B19200 = 0x0E;
constexpr u32 B38400 = 0x0F;
constexpr u32 B57600 = 0x10;
constexpr u32 B115200 = 0x11;
constexpr u32 B230400 = 0x12;
constexpr u32 B460800 = 0x13;
constexpr u32 B500000 = 0x14;
constexpr u32 B576000 = 0x15;
constexpr u32 B921600 = 0x16;
constexpr u32 B1000000 = 0x17;
constexpr u32 B1152000 = 0x18;
constexpr u32 B1500000 = 0x19;
constexpr u32 B2000000 = 0x1A;
constexpr u32 B2500000 = 0x1B;
constexpr u32 B3000000 = 0x1C;
constexpr u32 B3500000 = 0x1D;
constexpr u32 B4000000 = 0x1E;
// One past the last table code (0x1E), so it must be checked for before a code is used as a table
// index.
constexpr u32 BOTHER = 0x1F;

// ---- Local flags --------------------------------------------------------------

constexpr u32 ECHOKE = 0x1;
// Concerns only canonical input, where an erase character edits the line; ECHOK and ECHOKE do the
// same for the kill character.
constexpr u32 ECHOE = 0x2;
constexpr u32 ECHOK = 0x4;
constexpr u32 ECHO = 0x8;
// Echoes a newline even when ECHO is off, as long as ICANON is on.
constexpr u32 ECHONL = 0x10;
constexpr u32 ECHOPRT = 0x20;
// Shows a control character as a caret and the character 0x40 higher: 0x03 becomes ^C.
constexpr u32 ECHOCTL = 0x40;
constexpr u32 ISIG = 0x80;
// Decides which slots of c_cc matter: VEOF, VEOL and the editing characters when set, VMIN and
// VTIME when clear.
constexpr u32 ICANON = 0x100;
constexpr u32 IEXTEN = 0x400;
constexpr u32 TOSTOP = 0x400000;
constexpr u32 EXTPROC = 0x10000000;
// Keeps the queues when a signal character arrives; otherwise the signals raised through ISIG
// discard pending data.
constexpr u32 NOFLSH = 0x80000000;

// ---- Line disciplines ------------------------------------------------------------

constexpr int N_TTY = 0;
// Within the registry, as 27 is below NR_LDISCS. N_TTY being 0 means that a zeroed c_line selects
// the ordinary terminal discipline.
constexpr int N_NULL = 27;
// Registry slots: disciplines 0 to 30.
constexpr int NR_LDISCS = 31;

// ---- Modem-control lines ----------------------------------------------------------

constexpr unsigned TIOCM_DTR = 0x002;
// DTR and RTS are lines the host drives; CTS, CAR, RNG and DSR are driven by the other side and
// can only be read.
constexpr unsigned TIOCM_RTS = 0x004;
constexpr unsigned TIOCM_CTS = 0x020;
constexpr unsigned TIOCM_CAR = 0x040;
constexpr unsigned TIOCM_RNG = 0x080;
constexpr unsigned TIOCM_DSR = 0x100;
constexpr unsigned TIOCM_OUT1 = 0x2000;
constexpr unsigned TIOCM_OUT2 = 0x4000;
constexpr unsigned TIOCM_LOOP = 0x8000;

// ---- Ioctl commands ------------------------------------------------------------------

// Terminal settings.
constexpr unsigned TCGETS = 0x402C7413;
// The set commands differ from the get command in the top bits as well as in the low byte: 0x4...
// returns data to the user, 0x8... takes data from the user, 0x2... carries none. Bits 16 and up
// give the record size, here 0x2C = 44.
constexpr unsigned TCSETS = 0x802C7414;
// Waits until pending output has been sent before the change; TCSETSF does so too and also
// discards unread input. TCSETS changes the setting at once.
constexpr unsigned TCSETSW = 0x802C7415;
constexpr unsigned TCSETSF = 0x802C7416;
constexpr unsigned TCGETA = 0x40147417;
constexpr unsigned TCSETA = 0x80147418;
constexpr unsigned TCSETAW = 0x80147419;
// Its low byte is 0x1C and does not follow on from TCSETAW's 0x19, so these numbers cannot be
// computed from each other.
constexpr unsigned TCSETAF = 0x8014741C;
constexpr unsigned TIOCGETP = 0x40067408;
constexpr unsigned TIOCSETP = 0x80067409;
// Sets the same record as TIOCSETP, but without waiting for output or discarding input.
constexpr unsigned TIOCSETN = 0x8006740A;
constexpr unsigned TIOCGETC = 0x40067412;
constexpr unsigned TIOCSETC = 0x80067411;
constexpr unsigned TIOCGLTC = 0x40067474;
constexpr unsigned TIOCSLTC = 0x80067475;
// The numbers of the 0x54.. form carry neither direction nor size, so the argument's type has to
// be known from the command itself.
constexpr unsigned TIOCGSOFTCAR = 0x5419;
constexpr unsigned TIOCSSOFTCAR = 0x541A;
constexpr unsigned TIOCGLCKTRMIOS = 0x5456;
constexpr unsigned TIOCSLCKTRMIOS = 0x5457;
// Break, flow and flush.
constexpr unsigned TCSBRK = 0x2000741D;
// Takes one of TCOOFF to TCION as a plain value in the argument, not through a pointer.
constexpr unsigned TCXONC = 0x2000741E;
constexpr unsigned TCFLSH = 0x2000741F;
// The argument is the length of the break in tenths of a second. TIOCSBRK and TIOCCBRK instead
// start and end a break separately, leaving its length to the caller.
constexpr unsigned TCSBRKP = 0x5425;
constexpr unsigned TIOCSBRK = 0x5427;
constexpr unsigned TIOCCBRK = 0x5428;
// Arguments of TCXONC and TCFLSH.
constexpr int TCOOFF = 0;
constexpr int TCOON = 1;
// The first two values stop and restart our own output; TCIOFF and TCION send the stop or start
// character to the other side.
constexpr int TCIOFF = 2;
constexpr int TCION = 3;
// The flush selectors reuse 0 to 2, so a value means something only together with its command: 0
// is TCOOFF for TCXONC but TCIFLUSH for TCFLSH.
constexpr int TCIFLUSH = 0;
constexpr int TCOFLUSH = 1;
constexpr int TCIOFLUSH = 2;
// Line control handled by the TTY core.
constexpr unsigned TIOCEXCL = 0x540C;
constexpr unsigned TIOCNXCL = 0x540D;
constexpr unsigned TIOCSTI = 0x5412;
constexpr unsigned TIOCMGET = 0x5415;
// Raises only the lines given in the mask, while TIOCMBIC lowers them and TIOCMSET replaces the
// whole set. With DTR up, TIOCMBIS of TIOCM_RTS leaves both up; TIOCMSET of the same value drops
// DTR.
constexpr unsigned TIOCMBIS = 0x5416;
constexpr unsigned TIOCMBIC = 0x5417;
constexpr unsigned TIOCMSET = 0x5418;
constexpr unsigned TIOCCONS = 0x541D;
constexpr unsigned TIOCGSERIAL = 0x541E;
constexpr unsigned TIOCSSERIAL = 0x541F;
constexpr unsigned TIOCSETD = 0x5423;
constexpr unsigned TIOCGETD = 0x5424;
constexpr unsigned TIOCVHANGUP = 0x5437;
constexpr unsigned TIOCGICOUNT = 0x545D;
constexpr unsigned TIOCGDEV = 0x40045432;
constexpr unsigned TIOCGEXCL = 0x40045440;
constexpr unsigned TIOCGWINSZ = 0x40087468;
// Differs from TIOCGWINSZ in the low byte (0x67 against 0x68) as well as in direction.
constexpr unsigned TIOCSWINSZ = 0x80087467;
constexpr unsigned TIOCGPTPEER = 0x20005441;
constexpr unsigned TIOCOUTQ = 0x40047473;
// Characters waiting to be read (the same number as FIONREAD).
constexpr unsigned TIOCINQ = 0x4004667F;
// Packet-mode status bytes: data follows; read data was flushed.
constexpr u8 TIOCPKT_DATA = 0x00;
// A bit to test for, whereas TIOCPKT_DATA is zero and is recognised only by comparing the whole
// status byte.
constexpr u8 TIOCPKT_FLUSHREAD = 0x01;
// Controlling terminal and job control.
constexpr unsigned TIOCNOTTY = 0x5422;
constexpr unsigned TIOCSCTTY = 0x540E;
constexpr unsigned TIOCGPGRP = 0x40047477;
// Both process-group commands move a 4-byte value through a pointer, as the 0x0004 in the upper
// half shows.
constexpr unsigned TIOCSPGRP = 0x80047476;
constexpr unsigned TIOCGSID = 0x5429;

}  // namespace orvek

#pragma pop_macro("NCCS")
#pragma pop_macro("NCC")
#pragma pop_macro("SG_CBREAK")
#pragma pop_macro("SG_ECHO")
#pragma pop_macro("SG_CRMOD")
#pragma pop_macro("SG_RAW")
#pragma pop_macro("VINTR")
#pragma pop_macro("VQUIT")
#pragma pop_macro("VERASE")
#pragma pop_macro("VKILL")
#pragma pop_macro("VEOF")
#pragma pop_macro("VMIN")
#pragma pop_macro("VEOL")
#pragma pop_macro("VTIME")
#pragma pop_macro("VEOL2")
#pragma pop_macro("VSWTC")
#pragma pop_macro("VWERASE")
#pragma pop_macro("VREPRINT")
#pragma pop_macro("VSUSP")
#pragma pop_macro("VSTART")
#pragma pop_macro("VSTOP")
#pragma pop_macro("VLNEXT")
#pragma pop_macro("VDISCARD")
#pragma pop_macro("IGNBRK")
#pragma pop_macro("BRKINT")
#pragma pop_macro("IGNPAR")
#pragma pop_macro("PARMRK")
#pragma pop_macro("INPCK")
#pragma pop_macro("ISTRIP")
#pragma pop_macro("INLCR")
#pragma pop_macro("IGNCR")
#pragma pop_macro("ICRNL")
#pragma pop_macro("IXON")
#pragma pop_macro("IXOFF")
#pragma pop_macro("IXANY")
#pragma pop_macro("IUCLC")
#pragma pop_macro("IMAXBEL")
#pragma pop_macro("IUTF8")
#pragma pop_macro("OPOST")
#pragma pop_macro("ONLCR")
#pragma pop_macro("OLCUC")
#pragma pop_macro("OCRNL")
#pragma pop_macro("ONOCR")
#pragma pop_macro("ONLRET")
#pragma pop_macro("TABDLY")
#pragma pop_macro("XTABS")
#pragma pop_macro("CBAUD")
#pragma pop_macro("CIBAUD")
#pragma pop_macro("IBSHIFT")
#pragma pop_macro("CSIZE")
#pragma pop_macro("CS5")
#pragma pop_macro("CS6")
#pragma pop_macro("CS7")
#pragma pop_macro("CS8")
#pragma pop_macro("CSTOPB")
#pragma pop_macro("CREAD")
#pragma pop_macro("PARENB")
#pragma pop_macro("PARODD")
#pragma pop_macro("HUPCL")
#pragma pop_macro("CLOCAL")
#pragma pop_macro("ADDRB")
#pragma pop_macro("CMSPAR")
#pragma pop_macro("CRTSCTS")
#pragma pop_macro("B0")
#pragma pop_macro("B50")
#pragma pop_macro("B75")
#pragma pop_macro("B110")
#pragma pop_macro("B134")
#pragma pop_macro("B150")
#pragma pop_macro("B200")
#pragma pop_macro("B300")
#pragma pop_macro("B600")
#pragma pop_macro("B1200")
#pragma pop_macro("B1800")
#pragma pop_macro("B2400")
#pragma pop_macro("B4800")
#pragma pop_macro("B9600")
#pragma pop_macro("B19200")
#pragma pop_macro("B38400")
#pragma pop_macro("B57600")
#pragma pop_macro("B115200")
#pragma pop_macro("B230400")
#pragma pop_macro("B460800")
#pragma pop_macro("B500000")
#pragma pop_macro("B576000")
#pragma pop_macro("B921600")
#pragma pop_macro("B1000000")
#pragma pop_macro("B1152000")
#pragma pop_macro("B1500000")
#pragma pop_macro("B2000000")
#pragma pop_macro("B2500000")
#pragma pop_macro("B3000000")
#pragma pop_macro("B3500000")
#pragma pop_macro("B4000000")
#pragma pop_macro("BOTHER")
#pragma pop_macro("ECHOKE")
#pragma pop_macro("ECHOE")
#pragma pop_macro("ECHOK")
#pragma pop_macro("ECHO")
#pragma pop_macro("ECHONL")
#pragma pop_macro("ECHOPRT")
#pragma pop_macro("ECHOCTL")
#pragma pop_macro("ISIG")
#pragma pop_macro("ICANON")
#pragma pop_macro("IEXTEN")
#pragma pop_macro("TOSTOP")
#pragma pop_macro("EXTPROC")
#pragma pop_macro("NOFLSH")
#pragma pop_macro("N_TTY")
#pragma pop_macro("N_NULL")
#pragma pop_macro("NR_LDISCS")
#pragma pop_macro("TIOCM_DTR")
#pragma pop_macro("TIOCM_RTS")
#pragma pop_macro("TIOCM_CTS")
#pragma pop_macro("TIOCM_CAR")
#pragma pop_macro("TIOCM_RNG")
#pragma pop_macro("TIOCM_DSR")
#pragma pop_macro("TIOCM_OUT1")
#pragma pop_macro("TIOCM_OUT2")
#pragma pop_macro("TIOCM_LOOP")
#pragma pop_macro("TCGETS")
#pragma pop_macro("TCSETS")
#pragma pop_macro("TCSETSW")
#pragma pop_macro("TCSETSF")
#pragma pop_macro("TCGETA")
#pragma pop_macro("TCSETA")
#pragma pop_macro("TCSETAW")
#pragma pop_macro("TCSETAF")
#pragma pop_macro("TIOCGETP")
#pragma pop_macro("TIOCSETP")
#pragma pop_macro("TIOCSETN")
#pragma pop_macro("TIOCGETC")
#pragma pop_macro("TIOCSETC")
#pragma pop_macro("TIOCGLTC")
#pragma pop_macro("TIOCSLTC")
#pragma pop_macro("TIOCGSOFTCAR")
#pragma pop_macro("TIOCSSOFTCAR")
#pragma pop_macro("TIOCGLCKTRMIOS")
#pragma pop_macro("TIOCSLCKTRMIOS")
#pragma pop_macro("TCSBRK")
#pragma pop_macro("TCXONC")
#pragma pop_macro("TCFLSH")
#pragma pop_macro("TCSBRKP")
#pragma pop_macro("TIOCSBRK")
#pragma pop_macro("TIOCCBRK")
#pragma pop_macro("TCOOFF")
#pragma pop_macro("TCOON")
#pragma pop_macro("TCIOFF")
#pragma pop_macro("TCION")
#pragma pop_macro("TCIFLUSH")
#pragma pop_macro("TCOFLUSH")
#pragma pop_macro("TCIOFLUSH")
#pragma pop_macro("TIOCEXCL")
#pragma pop_macro("TIOCNXCL")
#pragma pop_macro("TIOCSTI")
#pragma pop_macro("TIOCMGET")
#pragma pop_macro("TIOCMBIS")
#pragma pop_macro("TIOCMBIC")
#pragma pop_macro("TIOCMSET")
#pragma pop_macro("TIOCCONS")
#pragma pop_macro("TIOCGSERIAL")
#pragma pop_macro("TIOCSSERIAL")
#pragma pop_macro("TIOCSETD")
#pragma pop_macro("TIOCGETD")
#pragma pop_macro("TIOCVHANGUP")
#pragma pop_macro("TIOCGICOUNT")
#pragma pop_macro("TIOCGDEV")
#pragma pop_macro("TIOCGEXCL")
#pragma pop_macro("TIOCGWINSZ")
#pragma pop_macro("TIOCSWINSZ")
#pragma pop_macro("TIOCGPTPEER")
#pragma pop_macro("TIOCOUTQ")
#pragma pop_macro("TIOCINQ")
#pragma pop_macro("TIOCPKT_DATA")
#pragma pop_macro("TIOCPKT_FLUSHREAD")
#pragma pop_macro("TIOCNOTTY")
#pragma pop_macro("TIOCSCTTY")
#pragma pop_macro("TIOCGPGRP")
#pragma pop_macro("TIOCSPGRP")
#pragma pop_macro("TIOCGSID")
