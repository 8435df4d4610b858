// The interface of volume users on the ubinize NAND image: the four open
// modes against each other, the argument checks of the LEB calls column by
// column, map and erase, opening by name and by node path, the data check
// of a first open, scatter reads, and the notifier's view of the volumes.
#include <orvek/err.h>
#include <orvek/gfp.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>

#include "ubi_nodes.h"

namespace {

using namespace orvek;
using namespace ubitest;

class UbiKapi : public UbiNodes {
protected:
    void SetUp() override
    {
        UbiNodes::SetUp();
        start("nand.img");
    }
    ubi_volume_desc* open(int vol_id, int mode) { return ubi_open_volume(f->ubi_num, vol_id, mode); }
};

TEST_F(UbiKapi, OpenModesAdmitAndRefuseEachOther)
{
    constexpr int RO = UBI_OPEN_RO, RW = UBI_OPEN_RW, EX = UBI_OPEN_EXCL, ME = UBI_OPEN_META;
    const struct {
        std::vector<int> modes;
        int last;  // the result of the last open; the others succeed
    } cases[] = {
        {{RW, RW}, -EBUSY},      {{RW, ME}, 0},      {{RO, RW, ME}, 0},   {{RW, ME, ME}, -EBUSY},
        {{RO, RO, RO, RW}, 0},   {{RO, EX}, -EBUSY}, {{RW, EX}, -EBUSY},  {{ME, EX}, -EBUSY},
        {{EX, RO}, -EBUSY},      {{EX, RW}, -EBUSY}, {{EX, ME}, -EBUSY},  {{EX, EX}, -EBUSY},
        {{EX}, 0},
    };
    ubi_volume* vol = f->vol(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.modes));
        std::vector<ubi_volume_desc*> held;
        for (size_t i = 0; i + 1 < c.modes.size(); i++) {
            ubi_volume_desc* d = open(0, c.modes[i]);
            ASSERT_FALSE(IS_ERR(d)) << i;
            held.push_back(d);
        }
        int readers = vol->readers, writers = vol->writers, excl = vol->exclusive, meta = vol->metaonly;
        int refs = vol->ref_count;
        ubi_volume_desc* d = open(0, c.modes.back());
        if (c.last) {
            EXPECT_EQ(PTR_ERR(d), c.last);
            // A refused open leaves every count as it was.
            EXPECT_EQ(vol->readers, readers);
            EXPECT_EQ(vol->writers, writers);
            EXPECT_EQ(vol->exclusive, excl);
            EXPECT_EQ(vol->metaonly, meta);
            EXPECT_EQ(vol->ref_count, refs);
        } else {
            ASSERT_FALSE(IS_ERR(d));
            EXPECT_EQ(d->mode, c.modes.back());
            EXPECT_EQ(vol->ref_count, refs + 1);
            held.push_back(d);
        }
        for (ubi_volume_desc* h : held)
            ubi_close_volume(h);
        EXPECT_EQ(vol->readers + vol->writers + vol->exclusive + vol->metaonly + vol->ref_count, 0);
    }
    // The arguments of the open itself.
    EXPECT_EQ(PTR_ERR(ubi_open_volume(32, 0, RO)), -EINVAL);
    EXPECT_EQ(PTR_ERR(ubi_open_volume(-1, 0, RO)), -EINVAL);
    EXPECT_EQ(PTR_ERR(open(0, 0)), -EINVAL);
    EXPECT_EQ(PTR_ERR(open(0, 5)), -EINVAL);
    EXPECT_EQ(PTR_ERR(ubi_open_volume(f->ubi_num + 1, 0, RO)), -ENODEV);
    libtest::log_capture log;
    EXPECT_EQ(PTR_ERR(open(128, RO)), -EINVAL);
    EXPECT_EQ(PTR_ERR(open(-1, RO)), -EINVAL);
    EXPECT_EQ(PTR_ERR(open(5, RO)), -ENODEV);
    EXPECT_NE(log.text().find("cannot open device " + std::to_string(f->ubi_num) + ", volume 5, error -19"),
              std::string::npos)
        << log.text();
}

enum class op { read, write, change, erase, unmap, map, ismap };

// One call of the LEB interface; data comes from and goes to buf.
int leb_call(op o, ubi_volume_desc* d, int lnum, int offset, int len, std::vector<u8>& buf)
{
    switch (o) {
    case op::read: return ubi_leb_read(d, lnum, reinterpret_cast<char*>(buf.data()), offset, len, 1);
    case op::write: return ubi_leb_write(d, lnum, buf.data(), offset, len);
    case op::change: return ubi_leb_change(d, lnum, buf.data(), len);
    case op::erase: return ubi_leb_erase(d, lnum);
    case op::unmap: return ubi_leb_unmap(d, lnum);
    case op::map: return ubi_leb_map(d, lnum);
    case op::ismap: return ubi_is_mapped(d, lnum);
    }
    return 0;
}

TEST_F(UbiKapi, LebCallsCheckTheirArgumentsInOrder)
{
    // Volume 0: dynamic, 9 LEBs, LEBs 0-2 hold data; volume 1: static, two
    // LEBs, 5000 bytes in the last; the minimal I/O unit is 2048 bytes.
    constexpr int RO = UBI_OPEN_RO, RW = UBI_OPEN_RW;
    const struct {
        const char* name;
        op o;
        int vol, mode, lnum, offset, len, err;
    } cases[] = {
        {"read below LEB 0", op::read, 0, RO, -1, 0, 16, -EINVAL},
        {"read beyond used LEBs", op::read, 0, RO, 9, 0, 16, -EINVAL},
        {"read at negative offset", op::read, 0, RO, 0, -1, 16, -EINVAL},
        {"read of negative length", op::read, 0, RO, 0, 0, -1, -EINVAL},
        {"read past the LEB end", op::read, 0, RO, 0, LEB - 8, 9, -EINVAL},
        {"read to the LEB end", op::read, 0, RO, 0, LEB - 8, 8, 0},
        {"read of nothing", op::read, 0, RO, 8, 100, 0, 0},
        {"read of nothing past the end", op::read, 0, RO, 0, LEB, 1, -EINVAL},
        {"static read within its last bytes", op::read, 1, RO, 1, 0, 5000, 0},
        {"static read past its last bytes", op::read, 1, RO, 1, 0, 5001, -EINVAL},
        {"static read of an unused LEB", op::read, 1, RO, 2, 0, 1, -EINVAL},
        {"write through a read-only descriptor", op::write, 0, RO, 0, 0, 2048, -EROFS},
        {"read-only comes before a bad LEB", op::write, 0, RO, -1, 1, 1, -EROFS},
        {"write to a static volume", op::write, 1, RW, 0, 0, 2048, -EROFS},
        {"write beyond the reserved LEBs", op::write, 0, RW, 9, 0, 2048, -EINVAL},
        {"write at half an I/O unit", op::write, 0, RW, 6, 1024, 2048, -EINVAL},
        {"write of half an I/O unit", op::write, 0, RW, 6, 0, 1024, -EINVAL},
        {"write past the LEB end", op::write, 0, RW, 6, LEB - 2048, 4096, -EINVAL},
        {"write of nothing", op::write, 0, RW, 6, 0, 0, 0},
        {"aligned write", op::write, 0, RW, 6, 2048, 4096, 0},
        {"change through a read-only descriptor", op::change, 0, RO, 0, 0, 2048, -EROFS},
        {"change of a static volume", op::change, 1, RW, 0, 0, 2048, -EROFS},
        {"change longer than a LEB", op::change, 0, RW, 0, 0, LEB + 2048, -EINVAL},
        {"change of half an I/O unit", op::change, 0, RW, 0, 0, 1024, -EINVAL},
        {"change of nothing", op::change, 0, RW, 0, 0, 0, 0},
        {"change of LEB 7", op::change, 0, RW, 7, 0, 4096, 0},
        {"erase through a read-only descriptor", op::erase, 0, RO, 0, 0, 0, -EROFS},
        {"erase of a static volume", op::erase, 1, RW, 0, 0, 0, -EROFS},
        {"erase beyond the reserved LEBs", op::erase, 0, RW, 9, 0, 0, -EINVAL},
        {"unmap through a read-only descriptor", op::unmap, 0, RO, 0, 0, 0, -EROFS},
        {"unmap of a static volume", op::unmap, 1, RW, 0, 0, 0, -EROFS},
        {"unmap below LEB 0", op::unmap, 0, RW, -1, 0, 0, -EINVAL},
        {"map through a read-only descriptor", op::map, 0, RO, 8, 0, 0, -EROFS},
        {"map of a static volume", op::map, 1, RW, 3, 0, 0, -EROFS},
        {"map beyond the reserved LEBs", op::map, 0, RW, 9, 0, 0, -EINVAL},
        {"map of a mapped LEB", op::map, 0, RW, 0, 0, 0, -EBADMSG},
        {"is-mapped beyond the reserved LEBs", op::ismap, 0, RO, 9, 0, 0, -EINVAL},
        {"is-mapped of a static LEB", op::ismap, 1, RO, 1, 0, 0, 1},
        {"is-mapped of an empty LEB", op::ismap, 0, RO, 8, 0, 0, 0},
    };
    std::vector<u8> buf = nandtest::pattern(2 * LEB, 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ubi_volume_desc* d = open(c.vol, c.mode);
        ASSERT_FALSE(IS_ERR(d));
        EXPECT_EQ(leb_call(c.o, d, c.lnum, c.offset, c.len, buf), c.err);
        ubi_close_volume(d);
    }
    // The writes that passed left their data.
    std::vector<u8> back(4096);
    ubi_volume_desc* d = open(0, RO);
    ASSERT_EQ(ubi_leb_read(d, 6, reinterpret_cast<char*>(back.data()), 2048, 4096, 0), 0);
    EXPECT_EQ(back, slice(buf, 0, 4096));
    ASSERT_EQ(ubi_leb_read(d, 7, reinterpret_cast<char*>(back.data()), 0, 4096, 0), 0);
    EXPECT_EQ(back, slice(buf, 0, 4096));
    ubi_close_volume(d);

    // With the update marker set, every call whose other checks pass
    // answers -EBADF; a bad LEB number is still -EINVAL.
    ubi_volume* vol = f->vol(0);
    vol->upd_marker = 1;
    d = open(0, RW);
    ASSERT_FALSE(IS_ERR(d));
    for (op o : {op::read, op::write, op::change, op::erase, op::unmap, op::map, op::ismap}) {
        SCOPED_TRACE(int(o));
        EXPECT_EQ(leb_call(o, d, 8, 0, 2048, buf), -EBADF);
        EXPECT_EQ(leb_call(o, d, 9, 0, 2048, buf), -EINVAL);
    }
    ubi_close_volume(d);
    vol->upd_marker = 0;
}

TEST_F(UbiKapi, MapEraseAndUnmapSurviveReattach)
{
    ubi_volume_desc* d = open(0, UBI_OPEN_RW);
    ASSERT_FALSE(IS_ERR(d));
    std::vector<u8> buf(LEB, 0);
    EXPECT_EQ(ubi_is_mapped(d, 5), 0);
    EXPECT_EQ(ubi_leb_map(d, 5), 0);
    EXPECT_EQ(ubi_is_mapped(d, 5), 1);
    EXPECT_EQ(ubi_leb_map(d, 5), -EBADMSG);
    EXPECT_EQ(ubi_leb_read(d, 5, reinterpret_cast<char*>(buf.data()), 0, LEB, 0), 0);
    EXPECT_EQ(buf, std::vector<u8>(LEB, 0xff));
    ubitest::settle(f->ubi());
    EXPECT_EQ(ubi_leb_erase(d, 1), 0);
    EXPECT_EQ(ubi_is_mapped(d, 1), 0);
    // The old PEB of LEB 1 is erased when the erase returns: no work left.
    EXPECT_EQ(f->ubi()->works_count, 0);
    EXPECT_EQ(ubi_leb_unmap(d, 2), 0);
    EXPECT_EQ(ubi_is_mapped(d, 2), 0);
    EXPECT_EQ(ubi_flush(f->ubi_num, UBI_ALL, UBI_ALL), 0);
    EXPECT_EQ(ubi_flush(f->ubi_num + 1, UBI_ALL, UBI_ALL), -ENODEV);
    EXPECT_EQ(ubi_sync(f->ubi_num), 0);
    EXPECT_EQ(ubi_sync(f->ubi_num + 1), -ENODEV);
    ubi_close_volume(d);
    ASSERT_EQ(f->detach(), 0);
    ASSERT_EQ(f->attach(), 0);
    d = open(0, UBI_OPEN_RO);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(ubi_is_mapped(d, 5), 1);
    EXPECT_EQ(ubi_is_mapped(d, 1), 0);
    EXPECT_EQ(ubi_is_mapped(d, 2), 0);
    EXPECT_EQ(ubi_is_mapped(d, 0), 1);
    ubi_close_volume(d);
    EXPECT_EQ(f->check_headers(2048, 4096), "");
}

TEST_F(UbiKapi, OpeningByNameAndByNodePath)
{
    std::string long127(127, 'x'), long128(128, 'x');
    const struct {
        int ubi_num;
        const char* name;
        long err;  // 0: opens volume vol
        int vol;
    } names[] = {
        {f->ubi_num, "static", 0, 1},  {f->ubi_num, "data", 0, 0},           {f->ubi_num, "stat", -ENODEV, 0},
        {f->ubi_num, "statics", -ENODEV, 0}, {f->ubi_num, long127.c_str(), -ENODEV, 0},
        {f->ubi_num, long128.c_str(), -EINVAL, 0}, {f->ubi_num, nullptr, -EINVAL, 0},
        {32, "data", -EINVAL, 0},      {f->ubi_num + 1, "data", -ENODEV, 0},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        ubi_volume_desc* d = ubi_open_volume_nm(c.ubi_num, c.name, UBI_OPEN_RO);
        if (c.err) {
            EXPECT_EQ(PTR_ERR(d), c.err);
            continue;
        }
        ASSERT_FALSE(IS_ERR(d));
        EXPECT_EQ(d->vol, f->vol(c.vol));
        ubi_close_volume(d);
    }
    std::string node = vol_node(1);
    ASSERT_EQ(symlink("/link", node), 0);
    ASSERT_EQ(creat("/plain"), 0);
    ASSERT_EQ(mknod("/other", umode_t(S_IFCHR | 0600), MKDEV(1, 3)), 0);
    const struct {
        std::string path;
        int mode;
        long err;
    } paths[] = {
        {node, UBI_OPEN_RO, 0},         {"/link", UBI_OPEN_RW, 0},    {dev_node(), UBI_OPEN_RO, -ENODEV},
        {"/plain", UBI_OPEN_RO, -EINVAL}, {"/other", UBI_OPEN_RO, -ENODEV}, {"/none", UBI_OPEN_RO, -ENOENT},
        {"", UBI_OPEN_RO, -EINVAL},     {node, 0, -EINVAL},           {node, 5, -EINVAL},
    };
    for (const auto& c : paths) {
        SCOPED_TRACE(c.path + " mode " + std::to_string(c.mode));
        ubi_volume_desc* d = ubi_open_volume_path(c.path.c_str(), c.mode);
        if (c.err) {
            EXPECT_EQ(PTR_ERR(d), c.err);
            continue;
        }
        ASSERT_FALSE(IS_ERR(d));
        EXPECT_EQ(d->vol, f->vol(1));
        ubi_close_volume(d);
    }
    EXPECT_EQ(PTR_ERR(ubi_open_volume_path(nullptr, UBI_OPEN_RO)), -EINVAL);
}

TEST_F(UbiKapi, FirstOpenChecksAStaticVolumeOnce)
{
    ubi_volume* vol = f->vol(1);
    int pnum = vol->eba_tbl->entries[0].pnum;
    ASSERT_GE(pnum, 0);
    ASSERT_EQ(f->detach(), 0);
    // Every byte of the first data page of the static LEB 0 changes: the
    // data CRC can no longer match.
    u32 pages_per_block = f->mtd->erasesize / f->mtd->writesize;
    u8* page = f->nand->page(u32(pnum) * pages_per_block + 2);
    for (u32 i = 0; i < f->mtd->writesize; i++)
        page[i] = u8(page[i] ^ 0x5a);
    ASSERT_EQ(f->attach(), 0);
    vol = f->vol(1);
    EXPECT_FALSE(vol->checked);
    libtest::log_capture log;
    ubi_volume_desc* d = open(1, UBI_OPEN_RO);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_TRUE(vol->checked);
    EXPECT_TRUE(vol->corrupted);
    std::string warning = "volume 1 on UBI device " + std::to_string(f->ubi_num) + " is corrupted";
    EXPECT_NE(log.text().find(warning), std::string::npos) << log.text();
    ubi_close_volume(d);
    log.clear();
    d = open(1, UBI_OPEN_RO);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(log.text().find(warning), std::string::npos) << "the check runs once";
    ubi_volume_info vi;
    ubi_get_volume_info(d, &vi);
    EXPECT_EQ(vi.corrupted, 1);
    EXPECT_EQ(vi.vol_id, 1);
    EXPECT_EQ(vi.vol_type, UBI_STATIC_VOLUME);
    EXPECT_STREQ(vi.name, "static");
    EXPECT_EQ(vi.used_bytes, s64(LEB + 5000));
    EXPECT_EQ(vi.cdev, MKDEV(major(), 2));
    ubi_close_volume(d);
    // The dynamic volume beside it is never checked.
    d = open(0, UBI_OPEN_RO);
    EXPECT_FALSE(f->vol(0)->corrupted);
    ubi_close_volume(d);
}

TEST_F(UbiKapi, ScatterReadsGoOnWhereTheLastStopped)
{
    std::vector<u8> dyn = read_file(fixture("nand_dyn.bin"));
    unsigned long addr = __get_free_pages(GFP_KERNEL, 2);
    ASSERT_NE(addr, 0ul);
    page* pages = virt_to_page(reinterpret_cast<void*>(addr));
    ASSERT_NE(pages, nullptr);
    auto* sgl = new ubi_sg_list{};
    sg_init_table(sgl->sg, UBI_SG_MAX);
    // Entries of 1000, 3000 and 8192 bytes over four pages.
    sg_set_page(&sgl->sg[0], pages, 1000, 0);
    sg_set_page(&sgl->sg[1], pages, 3000, 1000);
    sg_set_page(&sgl->sg[2], pages + 1, 8192, 0);
    ubi_volume_desc* d = open(0, UBI_OPEN_RO);
    ASSERT_FALSE(IS_ERR(d));
    // 1024 bytes before the end of LEB 0, then 11168 from the start of LEB 1.
    ASSERT_EQ(ubi_leb_read_sg(d, 0, sgl, LEB - 1024, 1024, 0), 0);
    EXPECT_EQ(sgl->cur_entry, 1);
    EXPECT_EQ(sgl->cur_offset, 24);
    ASSERT_EQ(ubi_leb_read_sg(d, 1, sgl, 0, 11168, 0), 0);
    EXPECT_EQ(sgl->cur_entry, 3);
    EXPECT_EQ(sgl->cur_offset, 0);
    const u8* got = static_cast<const u8*>(page_address(pages));
    EXPECT_EQ(std::vector<u8>(got, got + 4000), slice(dyn, LEB - 1024, 4000));
    EXPECT_EQ(std::vector<u8>(got + 4096, got + 4096 + 8192), slice(dyn, LEB - 1024 + 4000, 8192));
    EXPECT_EQ(ubi_leb_read_sg(d, 9, sgl, 0, 1, 0), -EINVAL);
    ubi_close_volume(d);
    delete sgl;
    free_pages(addr, 2);
}

struct event {
    unsigned long code;
    int vol_id;
    std::string name;
    int reserved;
    bool operator==(const event&) const = default;
};
std::vector<event> events;
int record(notifier_block*, unsigned long code, void* p)
{
    auto* nt = static_cast<ubi_volume_notification*>(p);
    events.push_back({code, nt->vi.vol_id, nt->vi.name, nt->vi.size});
    return NOTIFY_OK;
}

TEST_F(UbiKapi, NotifierHearsExistingVolumesAndDetach)
{
    notifier_block nb = {record, nullptr, 0};
    events.clear();
    ASSERT_EQ(ubi_register_volume_notifier(&nb, 0), 0);
    int grow = f->vol(2)->reserved_pebs;
    std::vector<event> want = {{UBI_EVT_ADDED, 0, "data", 9}, {UBI_EVT_ADDED, 1, "static", 2},
                               {UBI_EVT_ADDED, 2, "grow", grow}};
    EXPECT_EQ(events, want);
    events.clear();
    ASSERT_EQ(f->detach(), 0);
    want = {{UBI_EVT_SHUTDOWN, 0, "data", 9}, {UBI_EVT_SHUTDOWN, 1, "static", 2}, {UBI_EVT_SHUTDOWN, 2, "grow", grow},
            {UBI_EVT_REMOVED, 0, "data", 9},  {UBI_EVT_REMOVED, 1, "static", 2},  {UBI_EVT_REMOVED, 2, "grow", grow}};
    EXPECT_EQ(events, want);
    events.clear();
    ASSERT_EQ(f->attach(), 0);
    EXPECT_EQ(events.size(), 3u);
    ASSERT_EQ(ubi_unregister_volume_notifier(&nb), 0);
    events.clear();
    ASSERT_EQ(ubi_register_volume_notifier(&nb, 1), 0);
    EXPECT_TRUE(events.empty());
    ASSERT_EQ(ubi_unregister_volume_notifier(&nb), 0);
    ubi_device_info di;
    ASSERT_EQ(ubi_get_device_info(f->ubi_num, &di), 0);
    EXPECT_EQ(di.leb_size, LEB);
    EXPECT_EQ(di.leb_start, 4096);
    EXPECT_EQ(di.min_io_size, 2048);
    EXPECT_EQ(di.cdev, MKDEV(major(), 0));
    EXPECT_EQ(ubi_get_device_info(32, &di), -EINVAL);
    EXPECT_EQ(ubi_get_device_info(f->ubi_num + 1, &di), -ENODEV);
}

}  // namespace
