// The interface request records of the socket ioctls: ifreq (a name and
// one attribute), the hardware map, and ifconf (a caller buffer of ifreq
// records), with the request numbers.
#pragma once

#include <orvek/compiler.h>
#include <orvek/net.h>
#include <orvek/types.h>

namespace orvek {

// Lays out the memory that user programs and the kernel exchange in interface ioctls, and numbers
// the requests. Nothing in an ifreq says which union member is in use, so the request number has
// to decide it. Layouts follow the width of long and of pointers, so they differ between 32-bit
// and 64-bit builds.
constexpr unsigned IFREQ_NAMSIZ = 16;

struct ifmap {
    unsigned long mem_start;
    unsigned long mem_end;
    unsigned short base_addr;
    unsigned char irq;
    unsigned char dma;
    unsigned char port;
};

// The settings part of a WAN device request.
struct if_settings {
    unsigned int type;
    unsigned int size;
    void __user* data;
};

struct ifreq {
    char ifr_name[IFREQ_NAMSIZ];
    // The members overlap, so storing one overwrites the others; ifr_name lies outside, which lets
    // a rename carry both names at once.
    union {
        sockaddr ifr_addr;
        sockaddr ifr_hwaddr;
        sockaddr ifr_broadaddr;
        short ifr_flags;
        int ifr_ifindex;
        int ifr_metric;
        int ifr_mtu;
        int ifr_qlen;
        ifmap ifr_map;
        char ifr_newname[IFREQ_NAMSIZ];
        void __user* ifr_data;
        if_settings ifr_settings;
    };
};
// With 4-byte longs and pointers, ifmap holds 13 bytes padded to 16, which with the 16-byte name
// gives 32. With 8-byte pointers the check accepts any size.
static_assert(sizeof(ifreq) == 32 || sizeof(void*) == 8);

struct ifconf {
    int ifc_len;
    // One user pointer, viewed as bytes or as records.
    union {
        char __user* ifc_buf;
        ifreq __user* ifc_req;
    };
};

// Interface request numbers.
constexpr unsigned SIOCGIFNAME = 0x8910;
constexpr unsigned SIOCSIFLINK = 0x8911;
constexpr unsigned SIOCGIFFLAGS = 0x8913;
constexpr unsigned SIOCSIFFLAGS = 0x8914;
constexpr unsigned SIOCGIFMETRIC = 0x891d;
constexpr unsigned SIOCSIFMETRIC = 0x891e;
constexpr unsigned SIOCGIFMEM = 0x891f;
constexpr unsigned SIOCSIFMEM = 0x8920;
constexpr unsigned SIOCGIFMTU = 0x8921;
constexpr unsigned SIOCSIFMTU = 0x8922;
constexpr unsigned SIOCSIFNAME = 0x8923;
// A get number can't be computed from its set number: here set is 0x8924 and get 0x8927, but for
// the MTU get is 0x8921 and set 0x8922.
constexpr unsigned SIOCSIFHWADDR = 0x8924;
constexpr unsigned SIOCGIFHWADDR = 0x8927;
constexpr unsigned SIOCGIFSLAVE = 0x8929;
constexpr unsigned SIOCSIFSLAVE = 0x8930;
constexpr unsigned SIOCADDMULTI = 0x8931;
constexpr unsigned SIOCDELMULTI = 0x8932;
constexpr unsigned SIOCGIFINDEX = 0x8933;
constexpr unsigned SIOCSIFHWBROADCAST = 0x8937;
constexpr unsigned SIOCGIFTXQLEN = 0x8942;
constexpr unsigned SIOCSIFTXQLEN = 0x8943;
constexpr unsigned SIOCETHTOOL = 0x8946;
constexpr unsigned SIOCGMIIPHY = 0x8947;
constexpr unsigned SIOCGMIIREG = 0x8948;
constexpr unsigned SIOCSMIIREG = 0x8949;
constexpr unsigned SIOCWANDEV = 0x894a;
constexpr unsigned SIOCGIFMAP = 0x8970;
constexpr unsigned SIOCSIFMAP = 0x8971;
constexpr unsigned SIOCBONDENSLAVE = 0x8990;
constexpr unsigned SIOCBONDRELEASE = 0x8991;
constexpr unsigned SIOCBONDSETHWADDR = 0x8992;
constexpr unsigned SIOCBONDSLAVEINFOQUERY = 0x8993;
constexpr unsigned SIOCBONDINFOQUERY = 0x8994;
constexpr unsigned SIOCBONDCHANGEACTIVE = 0x8995;
// Set precedes get here, unlike the map pair above.
constexpr unsigned SIOCSHWTSTAMP = 0x89b0;
constexpr unsigned SIOCGHWTSTAMP = 0x89b1;

}  // namespace orvek
