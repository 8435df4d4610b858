// The attach scan's decisions and the volume table's repair, on PEBs laid
// out by hand beside a ubinize image: end-of-image marker, copies with good
// and bad data CRCs, corrupted VID headers over erased and written data,
// internal volumes of each compatibility, image sequence numbers, the
// corruption and maybe-bad limits, and damaged table copies.
#include <functional>

#include "ubi_rig.h"

namespace {

using namespace orvek;
using namespace ubitest;

constexpr int NOR_VID = 64, NOR_DATA = 128;

struct peb_spec {
    int ec = 5;
    int image_seq = 78;
    bool ec_bad_crc = false;
    bool eof = false;
    bool vid = true;
    bool vid_bad_crc = false;
    u8 vol_type = UBI_VID_DYNAMIC, copy_flag = 0, compat = 0;
    int vol_id = 0, lnum = 0;
    u64 sqnum = 1000;
    std::vector<u8> data;
    bool data_crc_good = true;
};

// Lays a PEB out in the NOR model's array, as UBI would have written it.
void lay_nor_peb(flash& f, int pnum, const peb_spec& s)
{
    u8* peb = f.nor->f.data + size_t(pnum) * NOR_PEB;
    std::memset(peb, 0xff, NOR_PEB);
    ubi_ec_hdr ec{};
    ec.magic = cpu_to_be32(UBI_EC_HDR_MAGIC);
    ec.version = 1;
    ec.ec = cpu_to_be64(u64(s.ec));
    ec.vid_hdr_offset = cpu_to_be32(NOR_VID);
    ec.data_offset = cpu_to_be32(NOR_DATA);
    ec.image_seq = cpu_to_be32(u32(s.image_seq));
    if (s.eof)
        std::memcpy(ec.padding1, "EOF", 3);
    ec.hdr_crc = cpu_to_be32(crc_rule(&ec, 60) ^ (s.ec_bad_crc ? 1 : 0));
    std::memcpy(peb, &ec, 64);
    if (s.vid) {
        ubi_vid_hdr v{};
        v.magic = cpu_to_be32(UBI_VID_HDR_MAGIC);
        v.version = 1;
        v.vol_type = s.vol_type;
        v.copy_flag = s.copy_flag;
        v.compat = s.compat;
        v.vol_id = cpu_to_be32(u32(s.vol_id));
        v.lnum = cpu_to_be32(u32(s.lnum));
        if (s.copy_flag || s.vol_type == UBI_VID_STATIC) {
            v.data_size = cpu_to_be32(u32(s.data.size()));
            v.data_crc = cpu_to_be32(crc_rule(s.data.data(), s.data.size()) ^ (s.data_crc_good ? 0 : 1));
        }
        v.sqnum = cpu_to_be64(s.sqnum);
        v.hdr_crc = cpu_to_be32(crc_rule(&v, 60) ^ (s.vid_bad_crc ? 1 : 0));
        std::memcpy(peb + NOR_VID, &v, 64);
    }
    if (!s.data.empty())
        std::memcpy(peb + NOR_DATA, s.data.data(), s.data.size());
}

struct scan_case {
    const char* name;
    std::function<void(flash&)> lay;
    int err;
    const char* log;
    std::function<void(flash&)> check;
};

std::vector<u8> nor_leb0_new() { return nandtest::pattern(NOR_LEB, 900); }

TEST(UbiScan, DecisionsOnHandLaidPebs)
{
    const std::vector<u8> dyn = read_file(fixture("nor_dyn.bin"));
    const std::vector<u8> fresh = nor_leb0_new();
    auto leb0_is = [](const std::vector<u8>& want) {
        return [want](flash& f) {
            EXPECT_EQ(read_leb(f.ubi(), f.vol(0), 0, NOR_LEB), want);
        };
    };
    peb_spec copy;
    copy.copy_flag = 1;
    copy.data = fresh;
    peb_spec bad_copy = copy;
    bad_copy.data_crc_good = false;
    peb_spec plain_newer;
    plain_newer.data = fresh;
    peb_spec eof;
    eof.vid = false;
    eof.eof = true;
    peb_spec empty_data_bad_vid;
    empty_data_bad_vid.vid_bad_crc = true;
    peb_spec data_bad_vid = empty_data_bad_vid;
    data_bad_vid.data = std::vector<u8>(100, 0x42);
    auto internal = [](u8 compat) {
        peb_spec s;
        s.vol_id = UBI_INTERNAL_VOL_START + 10;
        s.compat = compat;
        return s;
    };
    peb_spec other_seq;
    other_seq.image_seq = 99;
    other_seq.vid = false;
    peb_spec zero_seq;
    zero_seq.image_seq = 0;
    zero_seq.vid = false;
    peb_spec same_sqnum;
    same_sqnum.lnum = 1;

    const scan_case cases[] = {
        {"newer plain copy wins", [&](flash& f) { lay_nor_peb(f, 20, plain_newer); }, 0, nullptr, leb0_is(fresh)},
        {"newer copy with good CRC wins", [&](flash& f) { lay_nor_peb(f, 20, copy); }, 0, nullptr, leb0_is(fresh)},
        {"newer copy with bad CRC loses", [&](flash& f) { lay_nor_peb(f, 20, bad_copy); }, 0, nullptr,
         leb0_is(slice(dyn, 0, NOR_LEB))},
        {"EOF marker drops later PEBs",
         [&](flash& f) {
             lay_nor_peb(f, 10, eof);
             lay_nor_peb(f, 20, plain_newer);
         },
         0, "UBI: EOF marker found, PEBs from 10 will be erased", leb0_is(slice(dyn, 0, NOR_LEB))},
        {"corrupt VID over erased data is erased quietly", [&](flash& f) { lay_nor_peb(f, 20, empty_data_bad_vid); },
         0, nullptr, [](flash& f) { EXPECT_EQ(f.ubi()->corr_peb_count, 0); }},
        {"corrupt VID over data is kept", [&](flash& f) { lay_nor_peb(f, 20, data_bad_vid); }, 0,
         "PEB 20 contains corrupted VID header, and the data does not contain all 0xFF",
         [](flash& f) {
             EXPECT_EQ(f.ubi()->corr_peb_count, 1);
             EXPECT_EQ(f.ubi()->lookuptbl[20], nullptr);
         }},
        {"compat 1 is deleted", [&](flash& f) { lay_nor_peb(f, 20, internal(UBI_COMPAT_DELETE)); }, 0,
         "\"delete\" compatible internal volume 2147479561:0 found, will remove it",
         [](flash& f) { EXPECT_EQ(f.ubi()->ro_mode, 0); }},
        {"compat 2 makes the device read-only", [&](flash& f) { lay_nor_peb(f, 20, internal(UBI_COMPAT_RO)); }, 0,
         "read-only compatible internal volume 2147479561:0 found, switch to read-only mode",
         [](flash& f) { EXPECT_EQ(f.ubi()->ro_mode, 1); }},
        {"compat 4 is preserved", [&](flash& f) { lay_nor_peb(f, 20, internal(UBI_COMPAT_PRESERVE)); }, 0,
         "\"preserve\" compatible internal volume 2147479561:0 found",
         [](flash& f) {
             EXPECT_EQ(f.ubi()->lookuptbl[20], nullptr);
             EXPECT_EQ(f.ubi()->ro_mode, 0);
         }},
        {"compat 5 refuses", [&](flash& f) { lay_nor_peb(f, 20, internal(UBI_COMPAT_REJECT)); }, -EINVAL,
         "incompatible internal volume 2147479561:0 found", nullptr},
        {"another image sequence refuses", [&](flash& f) { lay_nor_peb(f, 20, other_seq); }, -EINVAL,
         "bad image sequence number 99 in PEB 20, expected 78", nullptr},
        {"image sequence 0 is accepted", [&](flash& f) { lay_nor_peb(f, 20, zero_seq); }, 0, nullptr, nullptr},
        {"same sequence number twice refuses",
         [&](flash& f) {
             lay_nor_peb(f, 20, same_sqnum);
             lay_nor_peb(f, 21, same_sqnum);
         },
         -EINVAL, "two LEBs with same sequence number 1000", nullptr},
    };
    for (const scan_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = flash::make_nor();
        f->load(read_file(fixture("nor.img")));
        c.lay(*f);
        libtest::log_capture log;
        ASSERT_EQ(f->attach(), c.err) << log.text();
        if (c.log) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        }
        if (!c.err && c.check)
            c.check(*f);
        if (!c.err) {
            if (!f->ubi()->ro_mode)
                settle(f->ubi());
            ASSERT_EQ(f->detach(), 0);
            // The result holds at the next attach too.
            ASSERT_EQ(f->attach(), 0);
            if (c.check)
                c.check(*f);
        }
    }
}

// The layout volume's two PEBs, found through an attach.
std::pair<int, int> layout_pebs(flash& f)
{
    EXPECT_EQ(f.attach(), 0);
    ubi_volume* layout = f.ubi()->volumes[f.ubi()->vtbl_slots];
    std::pair<int, int> p{layout->eba_tbl->entries[0].pnum, layout->eba_tbl->entries[1].pnum};
    settle(f.ubi());
    EXPECT_EQ(f.detach(), 0);
    return p;
}

ubi_vtbl_record* nor_record(flash& f, int pnum, int idx)
{
    return reinterpret_cast<ubi_vtbl_record*>(f.nor->f.data + size_t(pnum) * NOR_PEB + NOR_DATA) + idx;
}

TEST(UbiVolumeTable, RepairsADamagedCopyFromTheOther)
{
    for (int damaged = 0; damaged < 2; damaged++) {
        SCOPED_TRACE(damaged);
        auto f = flash::make_nor();
        f->load(read_file(fixture("nor.img")));
        auto [p0, p1] = layout_pebs(*f);
        nor_record(*f, damaged ? p1 : p0, 0)->name[0] ^= 0x20;  // CRC no longer matches
        libtest::log_capture log;
        ASSERT_EQ(f->attach(), 0);
        EXPECT_NE(log.text().find(damaged ? "volume table copy #2 is corrupted" : "volume table copy #1 is corrupted"),
                  std::string::npos)
            << log.text();
        EXPECT_NE(log.text().find("volume table was restored"), std::string::npos);
        EXPECT_STREQ(f->vol(0)->name, "rootfs_data");
        settle(f->ubi());
        EXPECT_EQ(f->check_headers(NOR_VID, NOR_DATA), "");
        ASSERT_EQ(f->detach(), 0);
        log.clear();
        ASSERT_EQ(f->attach(), 0);
        EXPECT_EQ(log.text().find("is corrupted"), std::string::npos) << log.text();
    }
}

TEST(UbiVolumeTable, FaultyRecordsRefuseTheAttach)
{
    const struct {
        const char* name;
        std::function<void(ubi_vtbl_record*)> edit;
        const char* log;
    } cases[] = {
        {"zero byte inside the name", [](ubi_vtbl_record* r) { r[0].name[3] = 0; },
         "volume table check failed: record 0, error 12"},
        {"duplicate names",
         [](ubi_vtbl_record* r) {
             r[3].name_len = r[0].name_len;
             std::memcpy(r[3].name, r[0].name, sizeof r[0].name);
         },
         "volumes 0 and 3 have the same name \"rootfs_data\""},
        {"both copies broken", [](ubi_vtbl_record* r) { r[0].crc = cpu_to_be32(be32_to_cpu(r[0].crc) ^ 1); },
         "both volume tables are corrupted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = flash::make_nor();
        f->load(read_file(fixture("nor.img")));
        auto [p0, p1] = layout_pebs(*f);
        for (int p : {p0, p1}) {
            ubi_vtbl_record* r = nor_record(*f, p, 0);
            u32 crc0 = be32_to_cpu(r[0].crc);
            c.edit(r);
            if (be32_to_cpu(r[0].crc) == crc0) {
                r[0].crc = cpu_to_be32(crc_rule(&r[0], 168));
                r[3].crc = cpu_to_be32(crc_rule(&r[3], 168));
            }
        }
        int refs = f->mtd->refcnt.refs.counter;
        libtest::log_capture log;
        EXPECT_EQ(f->attach(), -EINVAL);
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        // The MTD reference went back.
        EXPECT_EQ(f->mtd->refcnt.refs.counter, refs);
    }
}

// ---- Limits on NAND ---------------------------------------------------------

// Marks blocks bad and lays corrupted PEBs (good EC header, broken VID
// header, written data) on a NAND model holding the ubinize image.
void lay_nand_corrupted(flash& f, int pnum)
{
    std::vector<u8> page(2048, 0xff);
    ubi_ec_hdr ec{};
    ec.magic = cpu_to_be32(UBI_EC_HDR_MAGIC);
    ec.version = 1;
    ec.ec = cpu_to_be64(3);
    ec.vid_hdr_offset = cpu_to_be32(2048);
    ec.data_offset = cpu_to_be32(4096);
    ec.image_seq = cpu_to_be32(77);
    ec.hdr_crc = cpu_to_be32(crc_rule(&ec, 60));
    std::memcpy(page.data(), &ec, 64);
    size_t retlen;
    loff_t base = loff_t(pnum) * f.mtd->erasesize;
    ASSERT_EQ(mtd_write(f.mtd, base, 2048, &retlen, page.data()), 0);
    std::vector<u8> vid(2048, 0xff);
    std::memset(vid.data(), 0x11, 64);
    ASSERT_EQ(mtd_write(f.mtd, base + 2048, 2048, &retlen, vid.data()), 0);
    std::vector<u8> data(2048, 0x5a);
    ASSERT_EQ(mtd_write(f.mtd, base + 4096, 2048, &retlen, data.data()), 0);
}

TEST(UbiScan, CorruptionLimitIsATwentiethOfTheGoodPebsOrEight)
{
    const struct {
        u32 blocks;
        int bad, corrupted, err;
    } cases[] = {{128, 28, 4, 0}, {128, 28, 5, -EINVAL}, {32, 13, 7, 0}, {32, 13, 8, -EINVAL}};
    for (auto c : cases) {
        SCOPED_TRACE(std::to_string(c.blocks - u32(c.bad)) + " good, " + std::to_string(c.corrupted) + " corrupted");
        watch = flash_watch{};
        watch.active = true;
        auto f = flash::make_nand(c.blocks);
        f->load(read_file(fixture("nand_small.img")));
        for (int i = 0; i < c.bad; i++)
            ASSERT_EQ(mtd_block_markbad(f->mtd, loff_t(c.blocks - 1 - u32(i)) * f->mtd->erasesize), 0);
        for (int i = 0; i < c.corrupted; i++)
            lay_nand_corrupted(*f, 8 + i);
        libtest::log_capture log;
        EXPECT_EQ(f->attach(), c.err);
        EXPECT_NE(log.text().find(std::to_string(c.corrupted) + " PEBs are corrupted and preserved"),
                  std::string::npos);
        if (c.err) {
            EXPECT_NE(log.text().find("too many corrupted PEBs, refusing"), std::string::npos);
        } else {
            EXPECT_EQ(f->ubi()->corr_peb_count, c.corrupted);
        }
    }
}

TEST(UbiScan, UnreadableHeadersOnAnEmptyDevice)
{
    for (int unreadable : {2, 3}) {
        SCOPED_TRACE(unreadable);
        watch = flash_watch{};
        watch.active = true;
        auto f = flash::make_nand(32);
        // Two flipped bits in one ECC step of both header pages: the reads
        // report uncorrectable errors.
        for (int p = 0; p < unreadable; p++)
            for (u32 page = 0; page < 2; page++)
                host_nand_inject_flip(&f->nand->model, u32(p + 3) * 64 + page, 0, 0x03);
        libtest::log_capture log;
        if (unreadable <= 2) {
            EXPECT_EQ(f->attach(), 0);
            EXPECT_NE(log.text().find("empty MTD device detected"), std::string::npos) << log.text();
        } else {
            EXPECT_EQ(f->attach(), -EINVAL);
            EXPECT_NE(log.text().find("MTD device is not UBI-formatted and possibly contains non-UBI data - refusing it"),
                      std::string::npos)
                << log.text();
        }
    }
}

}  // namespace
