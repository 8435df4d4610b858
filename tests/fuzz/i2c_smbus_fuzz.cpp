// SMBus and I2C transfers through the MPC I2C controller driver on the
// controller model, against a device whose replies come from the input:
// whether it acknowledges its address and each byte written, and the bytes
// it sends (block counts, data, PEC bytes). Every protocol in both
// directions, with and without PEC, and plain messages with a received
// length, each into a buffer of exactly the caller's size: whatever the
// device answers, nothing is written past a caller's buffer and every call
// ends with a result or an error.
//
// Input: a byte of operations, then the device's script, read in order
// (each START or written byte takes one bit of a script byte's low bit;
// each read byte takes a script byte).
#include <cstdlib>
#include <cstring>
#include <memory>

#include <orvek/errno.h>
#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/i2c.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>

#include "fuzz_boot.h"
#include "support/board_mpic.h"

namespace orvek {
namespace {

constexpr phys_addr_t I2C_BASE = HOST_CCSR_BASE + 0x3000;
constexpr unsigned I2C_SOURCE = 27;
constexpr u16 DEVICE = 0x2c;

struct fuzz_input {
    const u8* data;
    size_t size;
};

// The device: every answer is the next script byte, 0xff past its end.
struct script_device {
    host_i2c_slave hw;
    const u8* script;
    size_t len, at;
    u8 next() { return at < len ? script[at++] : 0xff; }
};

script_device dev;
host_i2c model;
i2c_adapter* adap;

bool dev_start(host_i2c_slave*, bool) { return dev.next() & 1; }
bool dev_write(host_i2c_slave*, u8) { return dev.next() & 1; }
u8 dev_read(host_i2c_slave*, bool) { return dev.next(); }

void setup(void*)
{
    if (!early_init_dt_verify(const_cast<void*>(host_dtb()), 0))
        std::abort();
    unflatten_device_tree();
    if (!test_support::board_mpic::start({I2C_SOURCE}))
        std::abort();
    if (host_i2c_init(&model, I2C_BASE, host_board_mpic(), I2C_SOURCE))
        std::abort();
    dev.hw = {DEVICE, dev_start, dev_write, dev_read, nullptr};
    host_i2c_attach(&model, &dev.hw);
    device_node* np = of_find_node_by_path("/soc@e0000000/i2c@3000");
    platform_device* pdev = np ? of_platform_device_create(np, nullptr, nullptr) : nullptr;
    if (!pdev || !pdev->dev.driver)
        std::abort();
    for (int nr = 0; nr < 64 && !adap; nr++) {
        i2c_adapter* a = i2c_get_adapter(nr);
        if (a && a->dev.parent == &pdev->dev)
            adap = a;
        else if (a)
            i2c_put_adapter(a);
    }
    if (!adap)
        std::abort();
}

constexpr int protocols[] = {I2C_SMBUS_QUICK,      I2C_SMBUS_BYTE,       I2C_SMBUS_BYTE_DATA,
                             I2C_SMBUS_WORD_DATA,  I2C_SMBUS_PROC_CALL,  I2C_SMBUS_BLOCK_DATA,
                             I2C_SMBUS_BLOCK_PROC_CALL, I2C_SMBUS_I2C_BLOCK_DATA};

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    u8 ops = in->data[0];
    dev.script = in->data + 1;
    dev.len = in->size - 1;
    dev.at = 0;
    host_i2c_clear_log(&model);

    for (int protocol : protocols) {
        for (char rw : {I2C_SMBUS_READ, I2C_SMBUS_WRITE}) {
            for (unsigned short flags : {u16(0), I2C_CLIENT_PEC}) {
                // The union on the heap at its own size: a write past it is
                // caught.
                std::unique_ptr<i2c_smbus_data> data(new i2c_smbus_data);
                memset(data.get(), ops, sizeof(i2c_smbus_data));
                data->block[0] = u8(ops % (I2C_SMBUS_BLOCK_MAX + 2));
                (void)i2c_smbus_xfer(adap, DEVICE, flags, rw, u8(dev.next()), protocol, data.get());
                if (dev.at >= dev.len)
                    return;
            }
        }
    }
    // Plain messages: a write then a read of the length the first byte
    // received gives, into exactly one byte plus the block limit.
    u8 out[4] = {1, 2, 3, 4};
    std::unique_ptr<u8[]> buf(new u8[I2C_SMBUS_BLOCK_MAX + 1]);
    buf[0] = 1;
    i2c_msg msgs[2] = {{DEVICE, 0, u16(ops % 5), out}, {DEVICE, u16(I2C_M_RD | I2C_M_RECV_LEN), 1, buf.get()}};
    (void)i2c_transfer(adap, msgs, 2);
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_FUZZ_I2C_DTB, orvek::BOOT_STAGE_INITCALLS);
    orvek::host_run_in_kernel(orvek::setup, nullptr);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 4096)
        return -1;
    orvek::fuzz_input in{data, size};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
