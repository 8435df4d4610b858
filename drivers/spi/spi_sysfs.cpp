// The sysfs view of SPI devices and controllers: "modalias" and
// "driver_override" on devices, and the "statistics" directory of counters
// on both.
#include "spi_internal.h"

#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

namespace orvek {

namespace {

// Presents SPI devices and controllers as text files in sysfs. A read enters a show function,
// which converts the generic device to its SPI type, fetches a string or a counter and formats it
// into the buffer; a write to the one writable file goes through driver_override_store. Two macros
// generate the counter functions, once per side, and these share two emit helpers that read
// through spi_stats_read and spi_stats_read_histo. Attributes are collected in null-terminated
// arrays, arrays in groups, and groups in the two tables at the end, which have external linkage.
ssize_t modalias_show(device* dev, device_attribute*, char* buf)
{
    // The prefix names the bus, so a device whose modalias is "foo" reads as "spi:foo", the form
    // in which module aliases are matched.
    return sysfs_emit(buf, "%s%s\n", "spi:", to_spi_device(dev)->modalias);
}

// Reads as an empty line when no override is set, because a null pointer must not reach the %s
// conversion.
ssize_t driver_override_show(device* dev, device_attribute*, char* buf)
{
    // The pointer is read twice and its text is then copied into buf. Holding the lock across all
    // of it keeps a writer that takes the same lock from swapping the string in between.
    device_lock(dev);
    ssize_t len = sysfs_emit(buf, "%s\n", dev->driver_override ? dev->driver_override : "");
    device_unlock(dev);
    return len;
}

// Passes the address of the device's pointer, not its value, so that driver_set_override can
// install a new string there.
ssize_t driver_override_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    int ret = driver_set_override(dev, &dev->driver_override, buf, count);
    // A sysfs write returns the number of bytes it consumed. Returning the full count, 7 for
    // "spidev" and its newline, tells the writer that nothing is left to send; a nonzero ret is
    // handed back as the error instead.
    return ret ? ret : ssize_t(count);
}

// Mode 0444 gives read permission only, so the store slot stays null.
const device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
// Mode 0644 adds writing for the owner, which is why this attribute needs a store function too.
const device_attribute dev_attr_driver_override = {{"driver_override", 0644}, driver_override_show,
                                                   driver_override_store};

// The closing nullptr ends the walk over the array, so new entries go in front of it. The casts
// are there because the array holds plain attribute pointers while the attributes are const
// objects; nothing may write through these pointers.
attribute* spi_dev_attrs[] = {const_cast<attribute*>(&dev_attr_modalias.attr),
                              const_cast<attribute*>(&dev_attr_driver_override.attr), nullptr};
// Without a name, the group puts its files directly into the device's own directory.
const attribute_group spi_dev_group = {.attrs = spi_dev_attrs};

// The pointer to member selects the counter, so a single helper serves every attribute made by
// SPI_STATISTICS_FIELD.
ssize_t spi_emit_pcpu_stats(const spi_statistics* stat, u64 spi_statistics::*field, char* buf)
{
    // The cast makes the argument match %llu whichever integer type u64 stands for on the
    // platform.
    return sysfs_emit(buf, "%llu\n", static_cast<unsigned long long>(spi_stats_read(stat, field)));
}

// Histogram counters need their own helper, since a pointer to member cannot designate one element
// of an array member. The bucket index is passed instead.
ssize_t spi_emit_histo(const spi_statistics* stat, unsigned bucket, char* buf)
{
    return sysfs_emit(buf, "%llu\n", static_cast<unsigned long long>(spi_stats_read_histo(stat, bucket)));
}

// The conversion is valid only for a device that really is an SPI device. Nothing tests this at
// run time, so each side has its own accessor and its own attributes, and they must not be mixed.
const spi_statistics* spi_device_stats(device* dev) { return to_spi_device(dev)->pcpu_statistics; }
const spi_statistics* spi_controller_stats(device* dev) { return to_spi_controller(dev)->pcpu_statistics; }

}  // namespace

// One show function per counter and side, as the attribute names them.
#define SPI_STATISTICS_FIELD(field, file)                                                      \
    ssize_t spi_device_##field##_show(device* dev, device_attribute*, char* buf)               \
    {                                                                                          \
        return spi_emit_pcpu_stats(spi_device_stats(dev), &spi_statistics::field, buf);        \
    }                                                                                          \
    ssize_t spi_controller_##field##_show(device* dev, device_attribute*, char* buf)           \
    {                                                                                          \
        return spi_emit_pcpu_stats(spi_controller_stats(dev), &spi_statistics::field, buf);    \
    }                                                                                          \
    const device_attribute dev_attr_spi_device_##field = {{file, 0444}, spi_device_##field##_show, nullptr}; \
    const device_attribute dev_attr_spi_controller_##field = {{file, 0444}, spi_controller_##field##_show, nullptr};

// The index is pasted into the function and attribute names and also passed on as the bucket
// number, so it has to be a plain literal. With 3, for example, the device side gets
// spi_device_transfer_bytes_histo3_show, which reads bucket 3. The file argument is only the
// visible name.
#define SPI_STATISTICS_HISTO(index, file)                                                      \
    ssize_t spi_device_transfer_bytes_histo##index##_show(device* dev, device_attribute*, char* buf) \
    {                                                                                          \
        return spi_emit_histo(spi_device_stats(dev), index, buf);                              \
    }                                                                                          \
    ssize_t spi_controller_transfer_bytes_histo##index##_show(device* dev, device_attribute*, char* buf) \
    {                                                                                          \
        return spi_emit_histo(spi_controller_stats(dev), index, buf);                          \
    }                                                                                          \
    const device_attribute dev_attr_spi_device_transfer_bytes_histo##index = {                 \
        {file, 0444}, spi_device_transfer_bytes_histo##index##_show, nullptr};                 \
    const device_attribute dev_attr_spi_controller_transfer_bytes_histo##index = {             \
        {file, 0444}, spi_controller_transfer_bytes_histo##index##_show, nullptr};

namespace {

// The first argument of SPI_STATISTICS_FIELD must be a member of spi_statistics, as the macro
// takes its address. In the histogram names, bucket n spans 2^n to 2^(n+1)-1, so bucket 3 is 8-15;
// bucket 0 also takes length 0 and bucket 16 has no upper end. The names are mere text and have to
// agree with the way the buckets are filled.
SPI_STATISTICS_FIELD(messages, "messages")
SPI_STATISTICS_FIELD(transfers, "transfers")
SPI_STATISTICS_FIELD(errors, "errors")
SPI_STATISTICS_FIELD(timedout, "timedout")
SPI_STATISTICS_FIELD(spi_sync, "spi_sync")
SPI_STATISTICS_FIELD(spi_sync_immediate, "spi_sync_immediate")
SPI_STATISTICS_FIELD(spi_async, "spi_async")
SPI_STATISTICS_FIELD(bytes, "bytes")
SPI_STATISTICS_FIELD(bytes_rx, "bytes_rx")
SPI_STATISTICS_FIELD(bytes_tx, "bytes_tx")
SPI_STATISTICS_HISTO(0, "transfer_bytes_histo_0-1")
SPI_STATISTICS_HISTO(1, "transfer_bytes_histo_2-3")
SPI_STATISTICS_HISTO(2, "transfer_bytes_histo_4-7")
SPI_STATISTICS_HISTO(3, "transfer_bytes_histo_8-15")
SPI_STATISTICS_HISTO(4, "transfer_bytes_histo_16-31")
SPI_STATISTICS_HISTO(5, "transfer_bytes_histo_32-63")
SPI_STATISTICS_HISTO(6, "transfer_bytes_histo_64-127")
SPI_STATISTICS_HISTO(7, "transfer_bytes_histo_128-255")
SPI_STATISTICS_HISTO(8, "transfer_bytes_histo_256-511")
SPI_STATISTICS_HISTO(9, "transfer_bytes_histo_512-1023")
SPI_STATISTICS_HISTO(10, "transfer_bytes_histo_1024-2047")
SPI_STATISTICS_HISTO(11, "transfer_bytes_histo_2048-4095")
SPI_STATISTICS_HISTO(12, "transfer_bytes_histo_4096-8191")
SPI_STATISTICS_HISTO(13, "transfer_bytes_histo_8192-16383")
SPI_STATISTICS_HISTO(14, "transfer_bytes_histo_16384-32767")
SPI_STATISTICS_HISTO(15, "transfer_bytes_histo_32768-65535")
SPI_STATISTICS_HISTO(16, "transfer_bytes_histo_65536+")
SPI_STATISTICS_FIELD(transfers_split_maxsize, "transfers_split_maxsize")

#define SPI_STATS_ATTRS(side)                                                                   \
    {                                                                                           \
        const_cast<attribute*>(&dev_attr_spi_##side##_messages.attr),                           \
        const_cast<attribute*>(&dev_attr_spi_##side##_transfers.attr),                          \
        const_cast<attribute*>(&dev_attr_spi_##side##_errors.attr),                             \
        const_cast<attribute*>(&dev_attr_spi_##side##_timedout.attr),                           \
        const_cast<attribute*>(&dev_attr_spi_##side##_spi_sync.attr),                           \
        const_cast<attribute*>(&dev_attr_spi_##side##_spi_sync_immediate.attr),                 \
        const_cast<attribute*>(&dev_attr_spi_##side##_spi_async.attr),                          \
        const_cast<attribute*>(&dev_attr_spi_##side##_bytes.attr),                              \
        const_cast<attribute*>(&dev_attr_spi_##side##_bytes_rx.attr),                           \
        const_cast<attribute*>(&dev_attr_spi_##side##_bytes_tx.attr),                           \
        const_cast<attribute*>(&dev_attr_spi_##side##_transfer_bytes_histo0.attr),              \
        const_cast<attribute*>(&dev_attr_spi_##side##_transfer_bytes_histo1.attr),              \
        const_cast<attribute*>(&dev_attr_spi_##side##_transfer_bytes_histo2.attr),              \
        const_cast<attribute*>(&dev_attr_spi_##side##_transfer_bytes_histo3.attr),              \
        const_cast<attribute*>(&dev_attr_spi_##side##_transfer_bytes_histo4.attr),              \
        const_cast<attribute*>(&dev_attr_spi_##side##_transfer_bytes_histo5.attr),              \
        const_cast<attribute*>(&dev_attr_spi_##side##_transfer_bytes_histo6.attr),              \
        const_cast<attribute*>(&dev_attr_spi_##side##_transfer_bytes_histo7.attr),              \
        const_cast<attribute*>(&dev_attr_spi_##side##_transfer_bytes_histo8.attr),              \
        const_cast<attribute*>(&dev_attr_spi_##side##_transfer_bytes_histo9.attr),              \
        const_cast<attribute*>(&dev_attr_spi_##side##_transfer_bytes_histo10.attr),             \
        const_cast<attribute*>(&dev_attr_spi_##side##_transfer_bytes_histo11.attr),             \
        const_cast<attribute*>(&dev_attr_spi_##side##_transfer_bytes_histo12.attr),             \
        const_cast<attribute*>(&dev_attr_spi_##side##_transfer_bytes_histo13.attr),             \
        const_cast<attribute*>(&dev_attr_spi_##side##_transfer_bytes_histo14.attr),             \
        const_cast<attribute*>(&dev_attr_spi_##side##_transfer_bytes_histo15.attr),             \
        const_cast<attribute*>(&dev_attr_spi_##side##_transfer_bytes_histo16.attr),             \
        const_cast<attribute*>(&dev_attr_spi_##side##_transfers_split_maxsize.attr), nullptr,   \
    }

attribute* spi_device_statistics_attrs[] = SPI_STATS_ATTRS(device);
// Both arrays come from one list, so the two sides offer the same 28 files. A new counter needs a
// line there as well as its SPI_STATISTICS use, or it is defined but never shown.
attribute* spi_controller_statistics_attrs[] = SPI_STATS_ATTRS(controller);

// The group name becomes a subdirectory that holds the counter files.
const attribute_group spi_device_statistics_group = {.name = "statistics", .attrs = spi_device_statistics_attrs};
const attribute_group spi_controller_statistics_group = {
    .name = "statistics",
    .attrs = spi_controller_statistics_attrs};

}  // namespace

// A device gets the unnamed group and the statistics directory; the nullptr ends the table.
const attribute_group* spi_dev_groups[] = {&spi_dev_group, &spi_device_statistics_group, nullptr};
// Controllers get the counters alone, because the modalias function converts its argument to an
// spi_device, which a controller is not.
const attribute_group* spi_master_groups[] = {&spi_controller_statistics_group, nullptr};

}  // namespace orvek
