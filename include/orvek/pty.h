// Pseudo-terminals: pairs of terminals joined back to back, opened through
// /dev/ptmx, whose slave ends are nodes of devpts. The master's ioctls and
// the status bytes its reader sees in packet mode are given here.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

#pragma push_macro("TIOCSPTLCK")
#undef TIOCSPTLCK
#pragma push_macro("TIOCGPTLCK")
#undef TIOCGPTLCK
#pragma push_macro("TIOCPKT")
#undef TIOCPKT
#pragma push_macro("TIOCGPKT")
#undef TIOCGPKT
#pragma push_macro("TIOCGPTN")
#undef TIOCGPTN
#pragma push_macro("TIOCSIG")
#undef TIOCSIG
#pragma push_macro("TIOCPKT_FLUSHWRITE")
#undef TIOCPKT_FLUSHWRITE
#pragma push_macro("TIOCPKT_STOP")
#undef TIOCPKT_STOP
#pragma push_macro("TIOCPKT_START")
#undef TIOCPKT_START
#pragma push_macro("TIOCPKT_NOSTOP")
#undef TIOCPKT_NOSTOP
#pragma push_macro("TIOCPKT_DOSTOP")
#undef TIOCPKT_DOSTOP
#pragma push_macro("TIOCPKT_IOCTL")
#undef TIOCPKT_IOCTL

namespace orvek {

struct inode;
struct file;
struct tty_driver;

// Master ioctls.
constexpr unsigned TIOCSPTLCK = 0x80045431;  // int: non-zero locks the slave
constexpr unsigned TIOCGPTLCK = 0x40045439;
constexpr unsigned TIOCPKT = 0x5420;  // int: packet mode on or off
constexpr unsigned TIOCGPKT = 0x40045438;
constexpr unsigned TIOCGPTN = 0x40045430;  // unsigned: the N of /dev/pts/N
constexpr unsigned TIOCSIG = 0x80045436;   // SIGINT, SIGQUIT or SIGTSTP to the slave's foreground group

// Packet-mode status bits beside TIOCPKT_DATA and TIOCPKT_FLUSHREAD.
constexpr u8 TIOCPKT_FLUSHWRITE = 0x02;
constexpr u8 TIOCPKT_STOP = 0x04;
constexpr u8 TIOCPKT_START = 0x08;
constexpr u8 TIOCPKT_NOSTOP = 0x10;
constexpr u8 TIOCPKT_DOSTOP = 0x20;
constexpr u8 TIOCPKT_IOCTL = 0x40;

// The "ptm" and "pts" drivers, made by pty_init.
extern tty_driver* pty_master_driver;
extern tty_driver* pty_slave_driver;

ORVEK_C_BEGIN
// The open of /dev/ptmx: a new pair in the devpts instance of the node, the
// file on its master. 0, or -ENOSPC (no index left), -ENODEV (no devpts
// instance) or the pair's creation error.
int ptmx_open(inode* ino, file* filp);
ORVEK_C_END

}  // namespace orvek

#pragma pop_macro("TIOCSPTLCK")
#pragma pop_macro("TIOCGPTLCK")
#pragma pop_macro("TIOCPKT")
#pragma pop_macro("TIOCGPKT")
#pragma pop_macro("TIOCGPTN")
#pragma pop_macro("TIOCSIG")
#pragma pop_macro("TIOCPKT_FLUSHWRITE")
#pragma pop_macro("TIOCPKT_STOP")
#pragma pop_macro("TIOCPKT_START")
#pragma pop_macro("TIOCPKT_NOSTOP")
#pragma pop_macro("TIOCPKT_DOSTOP")
#pragma pop_macro("TIOCPKT_IOCTL")
