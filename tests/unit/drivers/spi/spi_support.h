// Support for the SPI tests: a recording test controller in three variants
// (per-transfer, per-message, memory operations only), a parent device for
// it, the console captured as text, and sysfs reads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/console.h>
#include <orvek/errno.h>
#include <orvek/string.h>
#include <orvek/of.h>
#include <orvek/platform_device.h>
#include <orvek/spi/spi-mem.h>
#include <orvek/spi/spi.h>
#include <orvek/sysfs.h>
#include <orvek/arch/time.h>
#include <orvek/timekeeping.h>

namespace spi_test {

using orvek::u16;
using orvek::u32;
using orvek::u64;
using orvek::u8;

inline std::string log_text;
inline void capture(orvek::console*, const char* text, unsigned len) { log_text.append(text, len); }

// Captures console output while in scope.
struct console_capture {
    orvek::console con = {"spicap", capture, orvek::CON_ENABLED, 0, nullptr};
    console_capture()
    {
        orvek::register_console(&con);
        log_text.clear();
    }
    ~console_capture() { orvek::unregister_console(&con); }
    bool has(const std::string& s) const { return log_text.find(s) != std::string::npos; }
    size_t count(const std::string& s) const
    {
        size_t n = 0;
        for (size_t pos = log_text.find(s); pos != std::string::npos; pos = log_text.find(s, pos + 1))
            n++;
        return n;
    }
};

inline std::string read_sys(const std::string& path)
{
    char buf[4096];
    ssize_t n = orvek::sysfs_read_file(path.c_str(), buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

// Virtual time from the timebase itself, so that busy waits count too.
inline u64 now_ns() { return orvek::sched_clock(); }

enum class variant { transfer_one, transfer_one_message, mem_ops_only };

// One recorded event: what happened and when (virtual nanoseconds).
struct event {
    std::string what;
    u64 t;
};

// A test controller that records chip-select changes and transfers.
struct recorder {
    orvek::platform_device* pdev = nullptr;
    orvek::spi_controller* ctlr = nullptr;
    std::vector<event> events;
    // Called for each transfer (transfer_one variant): 0 done, < 0 failure,
    // > 0 in progress (never completed unless the test does).
    std::function<int(orvek::spi_device*, orvek::spi_transfer*)> on_transfer;
    // Called for each message (transfer_one_message variant): the result
    // the hook returns; the message is finalised with status = result.
    std::function<int(orvek::spi_message*)> on_message;
    std::function<int(orvek::spi_mem*, const orvek::spi_mem_op*)> on_exec;
    std::function<int(orvek::spi_mem*, const orvek::spi_mem_op*)> on_poll;
    unsigned prepared = 0, unprepared = 0;

    void record(const std::string& s) { events.push_back({s, now_ns()}); }
    std::vector<std::string> whats() const
    {
        std::vector<std::string> v;
        for (const event& e : events)
            v.push_back(e.what);
        return v;
    }
    // Nanoseconds between the first events named a and b after start.
    u64 gap(const std::string& a, const std::string& b, size_t start = 0) const
    {
        size_t i = start;
        while (i < events.size() && events[i].what != a)
            i++;
        size_t j = i + 1;
        while (j < events.size() && events[j].what != b)
            j++;
        EXPECT_LT(j, events.size()) << a << " then " << b;
        return j < events.size() ? events[j].t - events[i].t : 0;
    }
};

inline recorder* rec_of(orvek::spi_controller* ctlr)
{
    return *static_cast<recorder**>(orvek::spi_controller_get_devdata(ctlr));
}

inline void rec_set_cs(orvek::spi_device* spi, bool level)
{
    rec_of(spi->controller)->record("cs" + std::to_string(spi->chip_select) + (level ? "=1" : "=0"));
}

inline int rec_transfer_one(orvek::spi_controller* ctlr, orvek::spi_device* spi, orvek::spi_transfer* xfer)
{
    recorder* r = rec_of(ctlr);
    r->record("xfer " + std::to_string(xfer->len));
    if (r->on_transfer)
        return r->on_transfer(spi, xfer);
    if (xfer->tx_buf && xfer->rx_buf)
        memcpy(xfer->rx_buf, xfer->tx_buf, xfer->len);
    return 0;
}

inline int rec_transfer_one_message(orvek::spi_controller* ctlr, orvek::spi_message* msg)
{
    recorder* r = rec_of(ctlr);
    r->record("msg " + std::to_string(msg->frame_length));
    int ret = r->on_message ? r->on_message(msg) : 0;
    if (!ret)
        msg->actual_length = msg->frame_length;
    msg->status = ret;
    orvek::spi_finalize_current_message(ctlr);
    return ret;
}

inline int rec_prepare(orvek::spi_controller* ctlr)
{
    rec_of(ctlr)->prepared++;
    return 0;
}
inline int rec_unprepare(orvek::spi_controller* ctlr)
{
    rec_of(ctlr)->unprepared++;
    return 0;
}

inline int rec_exec_op(orvek::spi_mem* mem, const orvek::spi_mem_op* op)
{
    recorder* r = rec_of(mem->spi->controller);
    r->record("exec " + std::to_string(op->cmd.opcode));
    return r->on_exec ? r->on_exec(mem, op) : 0;
}

inline int rec_poll(orvek::spi_mem* mem, const orvek::spi_mem_op* op, u16, u16, unsigned long, unsigned long,
                    unsigned long)
{
    recorder* r = rec_of(mem->spi->controller);
    r->record("poll");
    return r->on_poll ? r->on_poll(mem, op) : -EOPNOTSUPP;
}

inline const orvek::spi_controller_mem_ops rec_mem_ops = {
    .adjust_op_size = nullptr,
    .supports_op = nullptr,
    .exec_op = rec_exec_op,
    .get_name = nullptr,
    .dirmap_create = nullptr,
    .dirmap_destroy = nullptr,
    .dirmap_read = nullptr,
    .dirmap_write = nullptr,
    .poll_status = rec_poll,
};

inline int next_parent_id = 100;

// Allocates (not registers) a controller of the variant under a new parent
// platform device; node is its device-tree node (or null).
inline void make_controller(recorder* r, variant v, const char* node_path = nullptr)
{
    r->pdev = orvek::platform_device_alloc("spi-test-parent", next_parent_id++);
    ASSERT_NE(r->pdev, nullptr);
    ASSERT_EQ(orvek::platform_device_add(r->pdev), 0);
    r->ctlr = orvek::spi_alloc_master(&r->pdev->dev, sizeof(recorder*));
    ASSERT_NE(r->ctlr, nullptr);
    *static_cast<recorder**>(orvek::spi_controller_get_devdata(r->ctlr)) = r;
    if (node_path) {
        r->ctlr->dev.of_node = orvek::of_find_node_by_path(node_path);
        ASSERT_NE(r->ctlr->dev.of_node, nullptr) << node_path;
    }
    r->ctlr->mode_bits = orvek::SPI_CPHA | orvek::SPI_CPOL | orvek::SPI_CS_HIGH;
    r->ctlr->num_chipselect = 4;
    switch (v) {
    case variant::transfer_one:
        r->ctlr->transfer_one = rec_transfer_one;
        r->ctlr->set_cs = rec_set_cs;
        break;
    case variant::transfer_one_message:
        r->ctlr->transfer_one_message = rec_transfer_one_message;
        break;
    case variant::mem_ops_only:
        r->ctlr->mem_ops = &rec_mem_ops;
        break;
    }
}

// Unregisters the controller (when registered) and removes its parent.
inline void drop_controller(recorder* r, bool registered = true)
{
    if (r->ctlr) {
        if (registered)
            orvek::spi_unregister_controller(r->ctlr);
        else
            orvek::spi_controller_put(r->ctlr);
    }
    if (r->pdev)
        orvek::platform_device_unregister(r->pdev);
    r->ctlr = nullptr;
    r->pdev = nullptr;
}

// A device on chip select cs of the controller, added; null on failure.
inline orvek::spi_device* add_device(orvek::spi_controller* ctlr, u8 cs, u32 mode = 0, u32 speed = 1000000,
                                     const char* modalias = "spi-test-dev", int* err = nullptr)
{
    orvek::spi_device* spi = orvek::spi_alloc_device(ctlr);
    if (!spi)
        return nullptr;
    spi->chip_select = cs;
    spi->mode = mode;
    spi->max_speed_hz = speed;
    orvek::strscpy(spi->modalias, modalias, sizeof spi->modalias);
    int ret = orvek::spi_add_device(spi);
    if (err)
        *err = ret;
    if (ret) {
        orvek::spi_dev_put(spi);
        return nullptr;
    }
    return spi;
}

// The controller registered under the parent device, or null.
inline orvek::spi_controller* controller_under(orvek::device* parent)
{
    orvek::device* dev = orvek::class_find_device(&orvek::spi_master_class, nullptr, parent,
                                                  [](orvek::device* d, const void* p) { return int(d->parent == p); });
    if (!dev)
        return nullptr;
    orvek::put_device(dev);
    return orvek::to_spi_controller(dev);
}

// The device on chip select cs of the controller, or null.
inline orvek::spi_device* find_device(orvek::spi_controller* ctlr, unsigned cs)
{
    std::string name = std::string(orvek::dev_name(&ctlr->dev)) + "." + std::to_string(cs);
    orvek::device* dev = orvek::bus_find_device(&orvek::spi_bus_type, nullptr, name.c_str(),
                                                [](orvek::device* d, const void* n) {
                                                    return int(!strcmp(orvek::dev_name(d),
                                                                       static_cast<const char*>(n)));
                                                });
    if (!dev)
        return nullptr;
    orvek::put_device(dev);
    return orvek::to_spi_device(dev);
}

}  // namespace spi_test
