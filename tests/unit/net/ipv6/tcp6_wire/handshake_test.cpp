// The IPv4 program's tests, built for IPv6 (ORVEK_TCP_WIRE_V6).
#include "net/ipv4/tcp_wire/handshake_test.cpp"
