// Hardware random-number generators: a driver registers a hwrng source; the
// core picks one as current (the best quality unless user space chose one
// through "rng_current"), feeds its output into the random pool from the
// kernel thread "hwrng", and offers it raw as the misc device /dev/hwrng
// (major 10, minor 183).
//
// Locks: the core's source mutex orders registration, selection and the
// use counts; its reading mutex orders every read of a source, so a driver's
// read routines never run concurrently.
#pragma once

#include <orvek/compiler.h>
#include <orvek/completion.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct device;

constexpr int HWRNG_MINOR = 183;

// Owned by the driver; the fields up to quality are the driver's to fill.
struct hwrng {
    const char* name;  // unique among registered sources
    int (*init)(hwrng* rng);  // optional: 0 or an error
    void (*cleanup)(hwrng* rng);  // optional
    // Optional: non-zero when data is ready (wait: the caller may sleep).
    int (*data_present)(hwrng* rng, int wait);
    // One word of output: the bytes stored.
    int (*data_read)(hwrng* rng, u32* data);
    // At most max bytes of output, or a negative error; preferred over
    // data_present and data_read.
    int (*read)(hwrng* rng, void* data, size_t max, bool wait);
    unsigned long priv;  // driver data
    u16 quality;  // entropy per 1024 bits of output, 0 to 1024 (0: 1024)

    // The core's own, under its source mutex.
    list_head list;
    unsigned int ref;  // use count while initialised; 0: not initialised
    completion cleanup_done;  // cleanup has run, or the source was never set up
    completion dying;  // signalled for every waiter at unregistration
};

ORVEK_C_BEGIN
// 0, -EINVAL (no name, or neither read nor data_read), -EEXIST (the name is
// taken) or the source's init error when it was to become current (the
// source is then not registered).
[[nodiscard]] int hwrng_register(hwrng* rng);
// Returns once nobody uses the source and its cleanup has run.
void hwrng_unregister(hwrng* rng);
// The same tied to a device: unregistered when the driver unbinds.
[[nodiscard]] int devm_hwrng_register(device* dev, hwrng* rng);
void devm_hwrng_unregister(device* dev, hwrng* rng);
// Sleeps in a source's read routine, ending early when the source is being
// unregistered: the remaining time, 0, or a negative error (a signal).
long hwrng_msleep(hwrng* rng, unsigned int msecs);
long hwrng_yield(hwrng* rng);
ORVEK_C_END

}  // namespace orvek
