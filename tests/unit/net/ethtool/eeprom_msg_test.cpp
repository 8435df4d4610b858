// The module EEPROM message over user sockets: an SFF-8472 module (its
// identification page at 0x50 and diagnostics page at 0x51, written by
// gen_module_eeprom.py) behind an SFP bus read by pages and half pages; the
// refusals of the request; and the linear fallback, through the SFP bus
// without a page reader and through the driver's module slots.
#include <optional>

#include "module_eeprom_image.h"
#include "msg_table.h"
#include "sfp_internal.h"
#include "support/as_caller.h"

#include <orvek/errno.h>
#include <orvek/ethtool.h>

namespace ethtest {
namespace {

// The SFP socket's view of the module: two pages, and a linear EEPROM of
// both pages one after the other.
struct sfp_model {
    u32 type = ETH_MODULE_SFF_8079;
    // The linear image is the 256 bytes of sff8472_a0 followed by the 256 of sff8472_a2. A test
    // may lower this, but a value above 512 would let m_eeprom index past the second array.
    u32 eeprom_len = 512;
    std::vector<u32> page_reads;  // lengths asked of the page reader
    // Added to the return value of m_by_page only. A negative value imitates a short read, a
    // positive one a reader that claims too much.
    int extra = 0;                // bytes the page reader claims beyond the window
};
// One instance shared by the test bodies and the socket callbacks, which ignore their void*
// argument and read their settings here.
sfp_model& model()
{
    static sfp_model m;
    return m;
}

int m_info(void*, ethtool_modinfo* mi)
{
    mi->type = model().type;
    mi->eeprom_len = model().eeprom_len;
    return 0;
}
// Offsets run across both arrays: 255 is the last byte of sff8472_a0 and 256 the first of
// sff8472_a2. Nothing here checks the range, so the caller has to keep offset + len within
// eeprom_len.
int m_eeprom(void*, ethtool_eeprom* ee, u8* buf)
{
    for (u32 i = 0; i < ee->len; i++) {
        u32 at = ee->offset + i;
        buf[i] = at < 256 ? sff8472_a0[at] : sff8472_a2[at - 256];
    }
    return 0;
}
// Address 0x50 has page 0 only, and so has 0x51 (no paged diagnostics).
int m_by_page(void*, const ethtool_module_eeprom* p, netlink_ext_ack*)
{
    // Logged before the checks below, so a read that this function refuses still counts. An empty
    // list therefore means the reader was not called.
    model().page_reads.push_back(p->length);
    if (p->page || p->bank)
        return -EINVAL;
    const u8* page = p->i2c_address == 0x50 ? sff8472_a0 : p->i2c_address == 0x51 ? sff8472_a2 : nullptr;
    if (!page)
        return -EIO;
    // The whole window is copied whatever extra says; only the returned count is altered. With
    // extra at 1 the buffer is not overrun, so the test exercises the caller's check of the count.
    std::memcpy(p->data, page + p->offset, p->length);
    return int(p->length) + model().extra;
}
void m_void(void*) {}
void m_rate(void*, unsigned int) {}

// The initializers are positional and must follow the member order of sfp_socket_ops. The two
// tables differ only in the last slot, the page reader, whose absence sends requests to m_info and
// m_eeprom.
const sfp_socket_ops paged_ops = {m_void, m_void, m_void, m_void, m_rate, m_info, m_eeprom, m_by_page};
const sfp_socket_ops linear_ops = {m_void, m_void, m_void, m_void, m_rate, m_info, m_eeprom, nullptr};

std::vector<u8> bytes_of(const u8* page, u32 off, u32 len) { return std::vector<u8>(page + off, page + off + len); }

// An empty optional leaves its attribute out of the request, while a 0 is sent as a zero value.
// Rows give the members in declaration order: offset, length, page, bank, i2c.
struct window {
    std::optional<u32> offset, length;
    std::optional<u8> page, bank, i2c;
};

class EepromMsgTest : public EthTest {
protected:
    sfp_bus bus{};

    void TearDown() override
    {
        // The bus is a member of this fixture, so the device's pointer to it is dropped before the
        // base class unregisters and frees the device. dev is null if its allocation failed in
        // SetUp.
        if (dev)
            dev->sfp_bus = nullptr;
        EthTest::TearDown();
    }
    // Puts the model back to its defaults, which also empties page_reads. Changes to model() must
    // therefore come after this call, as the tests below make them.
    void plug(const sfp_socket_ops* ops)
    {
        model() = sfp_model{};
        bus.socket_ops = ops;
        bus.sfp = &model();
        dev->sfp_bus = &bus;
    }
    // One GET: the acknowledgement's error (0 with a reply), the data
    // attribute, the extended-ack text and the attribute it points at.
    struct answer {
        int err;
        std::vector<u8> data;
        std::string msg;
        int attr;
    };
    answer get(const window& w)
    {
        attrs_builder a;
        a.nest(ETHTOOL_A_MODULE_EEPROM_HEADER, header());
        if (w.offset)
            a.u32a(ETHTOOL_A_MODULE_EEPROM_OFFSET, *w.offset);
        if (w.length)
            a.u32a(ETHTOOL_A_MODULE_EEPROM_LENGTH, *w.length);
        if (w.page)
            a.u8a(ETHTOOL_A_MODULE_EEPROM_PAGE, *w.page);
        if (w.bank)
            a.u8a(ETHTOOL_A_MODULE_EEPROM_BANK, *w.bank);
        if (w.i2c)
            a.u8a(ETHTOOL_A_MODULE_EEPROM_I2C_ADDRESS, *w.i2c);
        int fd = genl_socket();
        auto r = request(fd, genl_msg(ETHTOOL_MSG_MODULE_EEPROM_GET, a));
        // genl_msg asks for an acknowledgement by default, so success arrives as error 0 next to
        // the reply. An err of 1 means that no acknowledgement came.
        answer out{ack_of(r), {}, ack_msg(r), ack_attr(r)};
        auto rep = replies(r, ETHTOOL_MSG_MODULE_EEPROM_GET_REPLY);
        if (rep.size() == 1) {
            auto attrs = msg_attrs(rep[0]);
            EXPECT_NE(nltest::find_attr(attrs, ETHTOOL_A_MODULE_EEPROM_HEADER), nullptr);
            if (const attr_view* d = nltest::find_attr(attrs, ETHTOOL_A_MODULE_EEPROM_DATA))
                out.data = d->data;
        }
        // Checked after refused requests too: an error path that leaves a driver begin without its
        // complete fails here.
        EXPECT_EQ(fake().begins, fake().completes);
        return out;
    }
};

TEST_F(EepromMsgTest, pages_and_half_pages_through_the_sfp_bus)
{
    struct row {
        const char* name;
        window w;
        std::vector<u8> want;
    };
    const row rows[] = {
        {"identification fields", {0, 96, 0, {}, 0x50}, bytes_of(sff8472_a0, 0, 96)},
        {"the whole lower half", {0, 128, 0, {}, 0x50}, bytes_of(sff8472_a0, 0, 128)},
        {"a window ending at the half page", {100, 28, 0, {}, 0x50}, bytes_of(sff8472_a0, 100, 28)},
        {"the whole upper half", {128, 128, 0, 0, 0x50}, bytes_of(sff8472_a0, 128, 128)},
        {"one byte at the top", {255, 1, 0, {}, 0x50}, bytes_of(sff8472_a0, 255, 1)},
        {"diagnostic thresholds", {0, 40, 0, {}, 0x51}, bytes_of(sff8472_a2, 0, 40)},
        {"live diagnostics", {96, 10, 0, {}, 0x51}, bytes_of(sff8472_a2, 96, 10)},
        {"diagnostics upper half", {128, 120, 0, {}, 0x51}, bytes_of(sff8472_a2, 128, 120)},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        plug(&paged_ops);
        answer a = get(c.w);
        EXPECT_EQ(a.err, 0);
        EXPECT_EQ(a.data, c.want);
        // Exactly one read of exactly the requested length: the window is neither split nor
        // widened. The braces make a list of one element, not a vector of that many zeros.
        EXPECT_EQ(model().page_reads, std::vector<u32>{*c.w.length});
    }
    // The image is the module's: the identifier, the vendor and both check codes.
    EXPECT_EQ(sff8472_a0[0], 0x03);
    // The sum is kept to 8 bits at each step; byte 63 holds the low byte of the sum of bytes 0 to
    // 62.
    u8 cc = 0;
    for (int i = 0; i < 63; i++)
        cc = u8(cc + sff8472_a0[i]);
    EXPECT_EQ(cc, sff8472_a0[63]);
}

TEST_F(EepromMsgTest, refusals)
{
    struct row {
        const char* name;
        window w;
        int err;
        const char* msg;
        int attr;
    };
    // Limits are tried just past the edge: 200 + 57 = 257 exceeds the 256-byte page, and 100 + 29
    // = 129 crosses the half page at 128, where 100 + 28 is accepted in the test above. The last
    // three rows expect the errors m_by_page itself returns, which come without a text.
    const row rows[] = {
        {"no offset", {{}, 8, 0, {}, 0x50}, -EINVAL, "", 0},
        {"no length", {0, {}, 0, {}, 0x50}, -EINVAL, "", 0},
        {"no page", {0, 8, {}, {}, 0x50}, -EINVAL, "", 0},
        {"no I2C address", {0, 8, 0, {}, {}}, -EINVAL, "", 0},
        {"length 0", {0, 0, 0, {}, 0x50}, -ERANGE, "integer out of range", ETHTOOL_A_MODULE_EEPROM_LENGTH},
        {"length 129", {0, 129, 0, {}, 0x50}, -ERANGE, "integer out of range", ETHTOOL_A_MODULE_EEPROM_LENGTH},
        {"offset 256", {256, 1, 0, {}, 0x50}, -ERANGE, "integer out of range", ETHTOOL_A_MODULE_EEPROM_OFFSET},
        {"I2C address 128", {0, 1, 0, {}, 128}, -ERANGE, "integer out of range", ETHTOOL_A_MODULE_EEPROM_I2C_ADDRESS},
        {"lower half of page 1", {100, 8, 1, {}, 0x50}, -EINVAL,
         "reading from lower half page is allowed for page 0 only", ETHTOOL_A_MODULE_EEPROM_PAGE},
        {"past the page's end", {200, 57, 0, {}, 0x50}, -EINVAL, "reading cross page boundary is illegal",
         ETHTOOL_A_MODULE_EEPROM_LENGTH},
        {"across the half page", {100, 29, 0, {}, 0x50}, -EINVAL, "reading cross half page boundary is illegal",
         ETHTOOL_A_MODULE_EEPROM_LENGTH},
        {"a page the module lacks", {128, 8, 3, {}, 0x51}, -EINVAL, "", 0},
        {"a bank the module lacks", {0, 8, 0, 1, 0x50}, -EINVAL, "", 0},
        {"an address the module lacks", {0, 8, 0, {}, 0x52}, -EIO, "", 0},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        plug(&paged_ops);
        answer a = get(c.w);
        EXPECT_EQ(a.err, c.err);
        EXPECT_EQ(a.msg, c.msg);
        // A 0 in the row means the attribute is not compared, not that none is expected.
        if (c.attr) {
            EXPECT_EQ(a.attr, c.attr);
        }
        EXPECT_TRUE(a.data.empty());
    }
}

// A reader that reads less than asked sends what it read; one that claims
// more than the window fails rather than sending past the buffer. The
// message needs the admin capability.
TEST_F(EepromMsgTest, short_and_overlong_reads_and_the_capability)
{
    plug(&paged_ops);
    // The reader reports 16 - 6 = 10 bytes, so 10 are expected in the reply.
    model().extra = -6;
    EXPECT_EQ(get({0, 16, 0, {}, 0x50}).data, bytes_of(sff8472_a0, 0, 10));
    // 17 bytes claimed for a window of 16.
    model().extra = 1;
    answer a = get({0, 16, 0, {}, 0x50});
    EXPECT_EQ(a.err, -EIO);
    EXPECT_TRUE(a.data.empty());
    model().extra = 0;
    // The ids remain root's, so being root by id is not enough. The object stays in scope to the
    // end of the test and covers the request below.
    test_support::as_caller nobody(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
    // The two earlier requests left entries; without clearing them the final check could not show
    // that the refusal came before any module access.
    model().page_reads.clear();
    EXPECT_EQ(get({0, 16, 0, {}, 0x50}).err, -EPERM);
    EXPECT_TRUE(model().page_reads.empty());
}

// A dump reads the window of every device that has a module; devices
// without one are skipped.
TEST_F(EepromMsgTest, dump_skips_devices_without_a_module)
{
    plug(&paged_ops);
    attrs_builder a;
    a.u32a(ETHTOOL_A_MODULE_EEPROM_OFFSET, 20)
        .u32a(ETHTOOL_A_MODULE_EEPROM_LENGTH, 16)
        .u8a(ETHTOOL_A_MODULE_EEPROM_PAGE, 0)
        .u8a(ETHTOOL_A_MODULE_EEPROM_I2C_ADDRESS, 0x50);
    int fd = genl_socket();
    auto r = request(fd, genl_msg(ETHTOOL_MSG_MODULE_EEPROM_GET, a, NLM_F_REQUEST | NLM_F_DUMP));
    auto rep = replies(r, ETHTOOL_MSG_MODULE_EEPROM_GET_REPLY);
    // Stops the test here on a wrong count, since rep[0] is used next.
    ASSERT_EQ(rep.size(), 1u);
    auto attrs = msg_attrs(rep[0]);
    const attr_view* d = nltest::find_attr(attrs, ETHTOOL_A_MODULE_EEPROM_DATA);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->data, bytes_of(sff8472_a0, 20, 16));  // the vendor name
}

TEST_F(EepromMsgTest, linear_fallback_through_the_sfp_bus)
{
    struct row {
        const char* name;
        u32 type;
        u32 eeprom_len;
        window w;
        int err;
        std::vector<u8> want;
    };
    // The linear position is page * 128 + offset, plus 256 for address 0x51 when the type is
    // ETH_MODULE_SFF_8079. Page 1, offset 128 at 0x51 gives 128 + 128 + 256 = 512, already outside
    // a 512-byte EEPROM. Page 2, offset 240 gives 496: with 500 bytes, 4 more fit and 6 do not.
    const row rows[] = {
        {"diagnostics at 256 + offset", ETH_MODULE_SFF_8079, 512, {10, 20, 0, {}, 0x51}, 0,
         bytes_of(sff8472_a2, 10, 20)},
        {"diagnostics upper half ends the EEPROM", ETH_MODULE_SFF_8079, 512, {128, 128, 0, {}, 0x51}, 0,
         bytes_of(sff8472_a2, 128, 128)},
        {"identification upper half", ETH_MODULE_SFF_8079, 512, {128, 16, 0, {}, 0x50}, 0,
         bytes_of(sff8472_a0, 128, 16)},
        {"page 1 is 128 bytes on", ETH_MODULE_SFF_8079, 512, {128, 16, 1, {}, 0x50}, 0,
         bytes_of(sff8472_a2, 0, 16)},
        {"no shift for another module type", 3, 512, {10, 20, 0, {}, 0x51}, 0, bytes_of(sff8472_a0, 10, 20)},
        {"beyond the EEPROM", ETH_MODULE_SFF_8079, 512, {128, 8, 1, {}, 0x51}, -EINVAL, {}},
        {"too few bytes left", ETH_MODULE_SFF_8079, 500, {240, 6, 2, {}, 0x50}, -EINVAL, {}},
        {"the last bytes", ETH_MODULE_SFF_8079, 500, {240, 4, 2, {}, 0x50}, 0, bytes_of(sff8472_a2, 240, 4)},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        plug(&linear_ops);
        model().type = c.type;
        model().eeprom_len = c.eeprom_len;
        answer a = get(c.w);
        EXPECT_EQ(a.err, c.err);
        EXPECT_EQ(a.data, c.want);
    }
}

// No bus is plugged in, so the request goes to the fake driver's module info and EEPROM slots.
TEST_F(EepromMsgTest, linear_fallback_through_the_driver)
{
    fake().st.modinfo.type = ETH_MODULE_SFF_8079;
    fake().st.modinfo.eeprom_len = 512;
    answer a = get({5, 12, 0, {}, 0x51});
    EXPECT_EQ(a.err, 0);
    // Offset 5 at 0x51 is linear 5 + 256 = 261, and 12 bytes end before 273. The fixture fills
    // byte i with the low 8 bits of i * 7, so the first expected byte is 35.
    std::vector<u8> want(fake().st.eeprom.begin() + 261, fake().st.eeprom.begin() + 273);
    EXPECT_EQ(a.data, want);
    // Looking up the module info and reading the EEPROM happen within a single begin.
    EXPECT_EQ(fake().begins, 1);

    fake().fail[slot::get_module_eeprom] = -EIO;
    EXPECT_EQ(get({5, 12, 0, {}, 0x51}).err, -EIO);
    // The EEPROM slot is still set to fail with -EIO, so getting -ENODEV shows that the module
    // info is asked first and its error ends the request.
    fake().fail[slot::get_module_info] = -ENODEV;
    EXPECT_EQ(get({5, 12, 0, {}, 0x51}).err, -ENODEV);
    // A missing slot differs from a failing one: the request is unsupported, and the -ENODEV set
    // above no longer matters.
    fake().remove(slot::get_module_info);
    EXPECT_EQ(get({5, 12, 0, {}, 0x51}).err, -EOPNOTSUPP);
}

}  // namespace
}  // namespace ethtest
