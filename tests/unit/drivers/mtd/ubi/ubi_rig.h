// The UBI tests' rig: a NAND chip model or a CFI NOR chip model registered as
// an MTD device, loaded with a ubinize image, attached and detached as UBI
// does at boot, a flash dump for the header checker, and the watch on every
// program and erase (mtd_write and mtd_erase are wrapped): a program that
// would set a bit fails the test, and a power cut can be set at the Nth
// program or erase, after which the flash takes no more changes.
#pragma once

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/mtd/partitions.h>

#include "drivers/mtd/chips/nor_rig.h"
#include "drivers/mtd/nand/nand_rig.h"
#include "lib/test_support.h"
#include "support/run_in_task.h"
#include "ubi.h"
#include "support/read_rest.h"

namespace ubitest {

using namespace orvek;

// The erase block of the NOR chips and the logical block UBI makes of it.
constexpr int NOR_PEB = 65536, NOR_LEB = 65408;
// The logical block of the NAND images.
constexpr int NAND_LEB_SIZE = 126976;
constexpr int LEB = NAND_LEB_SIZE;

struct flash_watch {
    bool active = false;
    int bit_set_violations = 0;
    long ops = 0;          // programs and erases seen
    long cut_at = -1;      // the operation that loses power
    bool cut = false;      // power is gone: nothing changes from now on
    int fail_erase_pnum = -1;  // an erase of this block fails with -EIO
    int fail_erase_all = 0;    // every erase fails with this error
    int fail_write_pnum = -1;  // a program into this block fails with -EIO
    u32 erasesize = 0;
    // The general self-check of the scan runs in every attach (the switch
    // is otherwise off until debugfs can set it, after the scan).
    bool chk_gen_at_attach = false;
    // Applied to the first VID header read a second time in one attach, as
    // the self-check does: a planted difference from what the scan saw.
    // Returns 0, or the read's result to report instead.
    std::function<int(ubi_vid_hdr*)> tamper_reread;
    std::set<int> vid_read;  // the PEBs whose VID header this attach has read
    bool tampered = false;
};
inline flash_watch watch;

inline std::vector<u8> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return test_support::read_rest<std::vector<u8>>(f);
}

inline std::string fixture(const char* name) { return std::string(ORVEK_UBI_FIXTURES) + "/" + name; }

// One flash chip with its MTD device, and UBI attached to it or not.
struct flash {
    std::unique_ptr<nandtest::rig> nand;
    std::unique_ptr<nortest::nor_rig> nor;
    mtd_device* mtd = nullptr;
    mtd_device* master = nullptr;  // the chip, when UBI takes a partition of it
    int ubi_num = -1;

    static std::unique_ptr<flash> make_nand(u32 blocks)
    {
        auto f = std::make_unique<flash>();
        nandtest::chip_config c;
        c.g.blocks = blocks;
        f->nand = std::make_unique<nandtest::rig>(c);
        f->nand->start();
        f->mtd = f->nand->mtd();
        f->mtd->name = "ubitest-nand";
        EXPECT_EQ(mtd_device_parse_register(f->mtd, nullptr, nullptr, nullptr, 0), 0);
        watch.erasesize = f->mtd->erasesize;
        return f;
    }
    // The board's NOR chip, or one of another chip type (block sizes, write
    // buffer).
    static std::unique_ptr<flash> make_nor(const host_cfi_chip_type* type = &host_cfi_qemu_board)
    {
        auto f = std::make_unique<flash>();
        f->nor = std::make_unique<nortest::nor_rig>(nortest::layout{type, 1, 2, false});
        EXPECT_TRUE(f->nor->probe());
        f->mtd = f->nor->mtd;
        f->mtd->name = "ubitest-nor";
        EXPECT_EQ(f->nor->unlock_all(), 0);
        // UBI takes a partition of the chip, as on the board.
        static const mtd_partition whole = {"ubitest-nor-part", nullptr, MTDPART_SIZ_FULL, 0, 0, 0, nullptr};
        EXPECT_EQ(mtd_device_parse_register(f->mtd, nullptr, nullptr, &whole, 1), 0);
        f->master = f->mtd;
        f->mtd = get_mtd_device_nm("ubitest-nor-part");
        EXPECT_FALSE(IS_ERR(f->mtd));
        put_mtd_device(f->mtd);
        watch.erasesize = f->mtd->erasesize;
        return f;
    }
    ~flash()
    {
        if (ubi_num >= 0)
            detach(1);
        if (mtd) {
            EXPECT_EQ(mtd_device_unregister(master ? master : mtd), 0);
        }
        // The next flash of the test starts with a clear watch, still on.
        bool active = watch.active;
        int violations = watch.bit_set_violations;
        watch = flash_watch{};
        watch.active = active;
        watch.bit_set_violations = violations;
    }

    // Writes the image from offset 0, leaving erased units alone.
    void load(const std::vector<u8>& img)
    {
        ASSERT_LE(img.size(), mtd->size);
        const size_t unit = nand ? mtd->writesize : 256;
        for (size_t ofs = 0; ofs < img.size(); ofs += unit) {
            size_t n = std::min(unit, img.size() - ofs);
            bool blank = true;
            for (size_t i = 0; i < n && blank; i++)
                blank = img[ofs + i] == 0xff;
            if (blank)
                continue;
            std::vector<u8> page(unit, 0xff);
            std::memcpy(page.data(), &img[ofs], n);
            size_t retlen = 0;
            ASSERT_EQ(mtd_write(mtd, loff_t(ofs), unit, &retlen, page.data()), 0);
        }
    }

    int attach(int vid_hdr_offset = 0, int max_beb = 0)
    {
        int err = __get_mtd_device(mtd);
        if (err)
            return err;
        {
            mutex_guard guard(&ubi_devices_mutex);
            err = ubi_attach_mtd_dev(mtd, UBI_DEV_NUM_AUTO, vid_hdr_offset, max_beb, false, false);
        }
        if (err < 0) {
            __put_mtd_device(mtd);
            return err;
        }
        ubi_num = err;
        return 0;
    }
    int detach(int anyway = 0)
    {
        int err;
        {
            mutex_guard guard(&ubi_devices_mutex);
            err = ubi_detach_mtd_dev(ubi_num, anyway);
        }
        if (!err)
            ubi_num = -1;
        return err;
    }
    ubi_device* ubi()
    {
        ubi_device* u = ubi_get_device(ubi_num);
        if (u)
            ubi_put_device(u);
        return u;
    }
    ubi_volume* vol(int id) { return ubi()->volumes[id]; }

    // The flash as bytes, without OOB.
    std::vector<u8> dump()
    {
        std::vector<u8> out(mtd->size);
        if (nand) {
            u32 ps = mtd->writesize;
            for (u32 p = 0; p < mtd->size / ps; p++)
                std::memcpy(&out[size_t(p) * ps], nand->page(p), ps);
        } else {
            std::memcpy(out.data(), nor->f.data, mtd->size);
        }
        return out;
    }

    // Runs the header checker over the flash; returns its findings.
    std::string check_headers(int vid_off, int data_off)
    {
        std::string path = std::string("/tmp/ubitest-") + std::to_string(getpid()) + ".dump";
        std::vector<u8> d = dump();
        {
            std::ofstream f(path, std::ios::binary);
            f.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
        }
        std::string cmd = std::string("PATH=/usr/sbin:/usr/bin:/bin " ORVEK_PYTHON3 " " ORVEK_UBI_CHECKER " ") +
                          path + " " + std::to_string(mtd->erasesize) + " " + std::to_string(vid_off) + " " +
                          std::to_string(data_off) + " 2>&1";
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        char buf[512];
        while (p && fgets(buf, sizeof buf, p))
            out += buf;
        int rc = p ? pclose(p) : -1;
        std::remove(path.c_str());
        if (rc != 0 && out.empty())
            out = "checker failed to run";
        return out;
    }
};

// The CRC rule of the headers, computed bit by bit here (independent of the
// kernel's table-driven code), for records laid out by hand.
inline u32 crc_rule(const void* p, size_t n)
{
    u32 crc = 0xFFFFFFFFu;
    const u8* b = static_cast<const u8*>(p);
    for (size_t i = 0; i < n; i++) {
        crc ^= b[i];
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return crc;
}

// Reads a whole LEB through the association layer.
inline std::vector<u8> read_leb(ubi_device* ubi, ubi_volume* vol, int lnum, int len, int check = 0, int* err = nullptr)
{
    std::vector<u8> buf(static_cast<size_t>(len));
    int e = ubi_eba_read_leb(ubi, vol, lnum, buf.data(), 0, len, check);
    if (err)
        *err = e;
    else
        EXPECT_EQ(e, 0) << "LEB " << vol->vol_id << ":" << lnum;
    return buf;
}

inline std::vector<u8> slice(const std::vector<u8>& v, size_t from, size_t n, u8 pad = 0xff)
{
    std::vector<u8> out(n, pad);
    for (size_t i = 0; i < n && from + i < v.size(); i++)
        out[i] = v[from + i];
    return out;
}

// Runs the pending wear-levelling works to the end.
inline void settle(ubi_device* ubi) { EXPECT_EQ(ubi_wl_flush(ubi, UBI_ALL, UBI_ALL), 0); }

}  // namespace ubitest
