// Flash windows on CFI chip models for the chip-driver tests: the window
// probed through "cfi_probe", a byte array that follows the flash rules
// (programming ANDs, erase sets 0xff) to compare with, and the kernel log.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/console.h>
#include <orvek/delay.h>
#include <orvek/host/models.h>
#include <orvek/io.h>
#include <orvek/mtd/cfi.h>
#include <orvek/mtd/map.h>
#include <orvek/mtd/mtd.h>
#include <orvek/reboot.h>
#include <orvek/slab.h>

#include "support/run_in_task.h"

namespace nortest {

using namespace orvek;

// Test windows; the board tree's windows are at 0xa0000000.
constexpr phys_addr_t NOR_BASE = 0xb0000000;

// A 1 MiB chip without a write buffer: word programming.
constexpr host_cfi_chip_type no_buffer_chip = {
    "no_buffer", 0x0001, 0x89, 0x18, 20, 0, 7, 0, 10, 4, 0, 4, 1, {{16, 0x10000}}, '1', 0x02, 0x01, 1, false};

// The models behind the board tree's windows (main.cpp).
extern host_cfi_flash board_flash, concat_flash[2];

inline std::string log_text;
inline void log_capture(console*, const char* text, unsigned len) { log_text.append(text, len); }

struct console_capture {
    console con = {"capture", log_capture, CON_ENABLED, 0, nullptr};
    console_capture()
    {
        log_text.clear();
        register_console(&con);
    }
    ~console_capture() { unregister_console(&con); }
};

struct layout {
    const host_cfi_chip_type* type;
    int interleave;
    int device_width;
    bool little_endian;
    int sets = 1;
};

inline std::string layout_name(const layout& l)
{
    return std::string(l.type->name) + "_" + std::to_string(l.interleave) + "x" + std::to_string(l.device_width * 8) +
           (l.little_endian ? "_le" : "") + (l.sets > 1 ? "_" + std::to_string(l.sets) + "sets" : "");
}

// Runs body in a kernel thread; join returns when it has finished.
struct worker {
    std::atomic<bool> done{false};
    explicit worker(std::function<void()> body)
    {
        test_support::spawn_kthread(
            [this, body] {
                body();
                done = true;
            },
            "nor-worker", false);
    }
    void join()
    {
        while (!done)
            msleep(1);
    }
};

struct nor_rig {
    host_cfi_flash f{};
    map_info map{};
    mtd_device* mtd = nullptr;
    std::vector<u8> shadow;

    explicit nor_rig(const layout& l, const char* file = nullptr)
    {
        EXPECT_EQ(host_cfi_flash_init(&f, NOR_BASE, l.type, l.interleave, l.device_width, l.little_endian, l.sets,
                                      file),
                  0);
        map.name = "nor-test";
        map.size = f.size;
        map.phys = u32(NOR_BASE);
        map.bankwidth = l.interleave * l.device_width;
        map.swap = l.little_endian ? CFI_LITTLE_ENDIAN : 0;
        map.virt = ioremap(NOR_BASE, f.size);
        simple_map_init(&map);
        shadow.assign(f.data, f.data + f.size);
    }
    ~nor_rig()
    {
        if (mtd)
            map_destroy(mtd);
        iounmap(map.virt);
        host_cfi_flash_exit(&f);
    }
    bool probe()
    {
        mtd = do_map_probe("cfi_probe", &map);
        return mtd != nullptr;
    }
    cfi_array* cfi() const { return static_cast<cfi_array*>(map.chip_priv); }

    int read(u64 ofs, size_t len, u8* buf)
    {
        size_t retlen = 0;
        int ret = mtd->_read(mtd, loff_t(ofs), len, &retlen, buf);
        if (!ret) {
            EXPECT_EQ(retlen, len);
        }
        return ret;
    }
    int write(u64 ofs, const u8* buf, size_t len)
    {
        size_t retlen = 0;
        int ret = mtd->_write(mtd, loff_t(ofs), len, &retlen, buf);
        if (!ret) {
            EXPECT_EQ(retlen, len);
            for (size_t i = 0; i < len; ++i)
                shadow[ofs + i] &= buf[i];
        }
        return ret;
    }
    int erase(u64 ofs, u64 len)
    {
        erase_info ei{ofs, len, MTD_FAIL_ADDR_UNKNOWN};
        int ret = mtd->_erase(mtd, &ei);
        if (!ret)
            std::memset(&shadow[ofs], 0xff, len);
        return ret;
    }
    int unlock_all() { return mtd->_unlock ? mtd->_unlock(mtd, 0, mtd->size) : 0; }
    bool matches_shadow() const { return std::memcmp(f.data, shadow.data(), f.size) == 0; }

    // The command values chip 0 received, in order, at bus offsets.
    std::vector<std::pair<u32, u32>> commands(int lane = 0) const
    {
        std::vector<std::pair<u32, u32>> out;
        for (unsigned i = 0; i < f.log_len; ++i)
            if (f.log[i].chip == lane)
                out.push_back({f.log[i].offset, f.log[i].value});
        return out;
    }
};

// The probed window set up a second time by a command set as if a JEDEC
// probe had found it (the firmware-hub fixups are the JEDEC mode's); the
// window's own device keeps the chip records. Freed by free_jedec_setup.
inline mtd_device* jedec_setup(nor_rig& rig, mtd_device* (*cmdset)(map_info*, int))
{
    rig.cfi()->cfi_mode = CFI_MODE_JEDEC;
    mtd_device* mtd = cmdset(&rig.map, 0);
    rig.cfi()->cfi_mode = CFI_MODE_CFI;
    return mtd;
}

inline void free_jedec_setup(mtd_device* mtd)
{
    unregister_reboot_notifier(&mtd->reboot_notifier);
    for (int i = 0; i < mtd->numeraseregions; ++i)
        kfree(mtd->eraseregions[i].lockmap);
    kfree(mtd->eraseregions);
    kfree(mtd);
}

// The lock-register writes of a firmware-hub window of two 4 MiB chip sets:
// the registers of a chip set's blocks lie 4 MiB below it, at offset 2 of
// each 64 KiB block; the first chip set has none.
inline void expect_fwh_register_writes(nor_rig& rig, mtd_device* (*cmdset)(map_info*, int))
{
    mtd_device* jedec = jedec_setup(rig, cmdset);
    ASSERT_NE(jedec, nullptr);
    ASSERT_NE(jedec->_lock, nullptr);
    host_cfi_flash_clear_log(&rig.f);
    EXPECT_EQ(jedec->_lock(jedec, 0x400000, 0x10000), 0);
    EXPECT_EQ(jedec->_unlock(jedec, 0x410000, 0x10000), 0);
    std::vector<std::pair<u32, u32>> want = {{0x000002, 0x01}, {0x010002, 0x00}};
    EXPECT_EQ(rig.commands(), want);
    EXPECT_EQ(jedec->_lock(jedec, 0, 0x10000), -EIO);
    free_jedec_setup(jedec);
}

}  // namespace nortest
