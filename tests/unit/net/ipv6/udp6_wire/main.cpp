// The TCP wire program's start-up, built for IPv6 (ORVEK_TCP_WIRE_V6): the
// controller follows address configuration as on the board.
#include "net/ipv4/tcp_wire/main.cpp"
