// The SO_REUSEPORT tests' view of a socket's group.
#pragma once

#include <orvek/rcupdate.h>
#include <orvek/sock.h>
#include <orvek/sock_reuseport.h>

namespace socktest {

// The group the socket is in, or null.
inline orvek::sock_reuseport* group(const orvek::sock* sk) { return READ_ONCE(sk->sk_reuseport_cb); }

}  // namespace socktest
