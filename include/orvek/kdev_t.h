// Device numbers: a 12-bit major in the upper bits, a 20-bit minor below.
#pragma once

#include <orvek/types.h>

namespace orvek {

constexpr unsigned MINORBITS = 20;
constexpr dev_t MINORMASK = (dev_t(1) << MINORBITS) - 1;
constexpr unsigned MAJOR(dev_t dev) { return unsigned(dev >> MINORBITS); }
constexpr unsigned MINOR(dev_t dev) { return unsigned(dev & MINORMASK); }
constexpr dev_t MKDEV(unsigned ma, unsigned mi) { return (dev_t(ma) << MINORBITS) | dev_t(mi); }

}  // namespace orvek
