// The IPv4 program's start-up, built for IPv6 (ORVEK_TCP_WIRE_V6).
#include "net/ipv4/tcp_wire/main.cpp"
