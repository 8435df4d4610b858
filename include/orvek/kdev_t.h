// Device numbers: a 12-bit major in the upper bits, a 20-bit minor below.
#pragma once

#include <orvek/types.h>

namespace orvek {

constexpr unsigned MINORBITS = 20;
constexpr dev_t MINORMASK = (dev_t(1) << MINORBITS) - 1;
constexpr unsigned MAJOR(dev_t dev) { return unsigned(dev >> MINORBITS); }
constexpr unsigned MINOR(dev_t dev) { return unsigned(dev & MINORMASK); }
constexpr dev_t MKDEV(unsigned ma, unsigned mi) { return (dev_t(ma) << MINORBITS) | dev_t(mi); }

// The user form of a device number: major in bits 8 to 19, minor in bits 0
// to 7 and 20 to 31.
constexpr u32 new_encode_dev(dev_t dev)
{
    unsigned major = MAJOR(dev);
    unsigned minor = MINOR(dev);
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}
constexpr dev_t new_decode_dev(u32 dev)
{
    unsigned major = (dev & 0xfff00) >> 8;
    unsigned minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
    return MKDEV(major, minor);
}

}  // namespace orvek
