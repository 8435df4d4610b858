// The NVMEM core with RAM providers under root devices: registration, names
// and keepouts, keepout reads and writes, cells from the tree with bit
// fields and "mac-base" post-processing, random bit-field cells against an
// independent bit-slicing model, cell writes and their refusals, number
// reads, look-ups by phandle, name and table, layouts, and the files.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/nvmem-consumer.h>
#include <orvek/nvmem-provider.h>
#include <orvek/host/models.h>
#include <orvek/of.h>
#include <orvek/of_net.h>
#include <orvek/of_platform.h>
#include <orvek/slab.h>

#include "internals.h"
#include "lib/sysfs_text.h"
#include "support/console_capture.h"

namespace {

using namespace orvek;

// A store in memory whose accessors record each call.
struct ram_store {
    std::vector<u8> bytes;
    // Each entry is the offset and length of one accessor call, in call order, so a test can tell
    // how the core split a request.
    std::vector<std::pair<unsigned, size_t>> reads, writes;
    device* parent = nullptr;
    nvmem_device* nvmem = nullptr;

    // The parent device gets its tree node here, before config() hands that device to the core.
    // With no node given, the provider has no tree description.
    explicit ram_store(size_t size, const char* parent_name = "nvmem-parent", const char* node = nullptr)
        : bytes(size)
    {
        // Byte i holds 7i + 1 modulo 256, so the store starts 1, 8, 15, 22. As 7 is odd, no value
        // repeats within 256 bytes, and a read from a wrong offset shows up as a wrong value.
        for (size_t i = 0; i < size; i++)
            bytes[i] = u8(i * 7 + 1);
        parent = __root_device_register(parent_name, nullptr);
        if (!IS_ERR_OR_NULL(parent) && node)
            parent->of_node = of_find_node_by_path(node);
    }
    // The provider goes first because it was registered under the parent. Both pointers may be
    // null or hold an error value, since a refused registration is stored as it came, and neither
    // case may reach the unregister calls.
    ~ram_store()
    {
        if (!IS_ERR_OR_NULL(nvmem))
            nvmem_unregister(nvmem);
        if (!IS_ERR_OR_NULL(parent))
            root_device_unregister(parent);
    }
    // The range is not checked here: offset and length must already lie within the store. Keeping
    // them there is the core's task, which the keepout test checks by looking for calls past the
    // end.
    static int read(void* priv, unsigned int offset, void* val, size_t n)
    {
        auto* s = static_cast<ram_store*>(priv);
        s->reads.push_back({offset, n});
        memcpy(val, s->bytes.data() + offset, n);
        return 0;
    }
    static int write(void* priv, unsigned int offset, void* val, size_t n)
    {
        auto* s = static_cast<ram_store*>(priv);
        s->writes.push_back({offset, n});
        memcpy(s->bytes.data() + offset, val, n);
        return 0;
    }
    // The core gets this object's address as its private pointer, so the store must stay in place
    // while it is registered. Tests change single fields of the returned copy before they register
    // it.
    nvmem_config config(const char* name = "ram", int id = NVMEM_DEVID_NONE) const
    {
        nvmem_config c = {};
        c.dev = parent;
        c.name = name;
        c.id = id;
        c.reg_read = read;
        c.reg_write = write;
        c.size = int(bytes.size());
        c.priv = const_cast<ram_store*>(this);
        c.ignore_wp = true;
        return c;
    }
    // The result is kept even when it is an error pointer, which the destructor allows for. Call
    // it once for each store: a second result would replace the first, which would then stay
    // registered.
    nvmem_device* reg(const nvmem_config& c)
    {
        nvmem = nvmem_register(&c);
        return nvmem;
    }
    // Valid only after a successful reg(), since the name is read from the registered device.
    std::string path() const { return std::string("/sys/bus/nvmem/devices/") + nvmem_dev_name(nvmem); }
};

TEST(Nvmem, RegistrationRefusalsAndNames)
{
    ram_store s(64);
    // The two refused configurations go straight to nvmem_register, so s.nvmem stays null and the
    // destructor has no provider to remove.
    nvmem_config c = s.config();
    c.dev = nullptr;
    EXPECT_EQ(PTR_ERR(nvmem_register(&c)), -EINVAL);
    c = s.config();
    // Both accessors have to be missing for this refusal. A provider with a read accessor alone is
    // accepted, as the store file test shows.
    c.reg_read = nullptr;
    c.reg_write = nullptr;
    EXPECT_EQ(PTR_ERR(nvmem_register(&c)), -EINVAL);

    ram_store a(8, "p-a"), b(8, "p-b"), d(8, "p-d");
    ASSERT_FALSE(IS_ERR(a.reg(a.config("eeprom", NVMEM_DEVID_AUTO))));
    ASSERT_FALSE(IS_ERR(b.reg(b.config("eeprom", NVMEM_DEVID_AUTO))));
    EXPECT_EQ(std::string(nvmem_dev_name(a.nvmem)), "eeprom" + std::to_string(a.nvmem->id));
    EXPECT_EQ(std::string(nvmem_dev_name(b.nvmem)), "eeprom" + std::to_string(b.nvmem->id));
    EXPECT_NE(a.nvmem->id, b.nvmem->id);
    // With no name given, the expected name is built from the id found in the registered device,
    // not from the 5 passed in.
    ASSERT_FALSE(IS_ERR(d.reg(d.config(nullptr, 5))));
    EXPECT_EQ(std::string(nvmem_dev_name(d.nvmem)), "nvmem" + std::to_string(d.nvmem->id)) << "named after its core id";
    EXPECT_EQ(nvmem_dev_size(d.nvmem), 8u);
}

TEST(Nvmem, KeepoutChecks)
{
    struct row {
        std::vector<nvmem_keepout> k;
        int word_size, stride, err;
        const char* message;
    };
    // A keepout's end is exclusive, so 0-4 and 4-8 touch without overlapping and pass. In the
    // second row the gap from 4 to 5 is one byte, less than a word of 4. In the third the second
    // region starts at 0, before the first one ends at 8. The fourth ends before it starts, and
    // the fifth starts at 2, which is no multiple of the stride 4.
    const row rows[] = {
        {{{0, 4, 0}, {4, 8, 0}}, 1, 1, 0, nullptr},
        {{{0, 4, 0}, {5, 8, 0}}, 4, 1, -ERANGE, "Keepout regions violate word_size constraints."},
        {{{4, 8, 0}, {0, 2, 0}}, 1, 1, -ERANGE, "Keepout regions aren't sorted or overlap."},
        {{{8, 4, 0}}, 1, 1, -EINVAL, "Invalid keepout region."},
        {{{2, 6, 0}}, 1, 4, -EINVAL, "Keepout regions violate stride."},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.err);
        ram_store s(64);
        nvmem_config c = s.config();
        // The configuration points into the row's own vector, which outlives the store declared in
        // this loop.
        c.keepout = r.k.data();
        c.nkeepout = unsigned(r.k.size());
        c.word_size = r.word_size;
        c.stride = r.stride;
        // The capture has to start before the registration, because the message is printed during
        // that call.
        test_support::console_capture log;
        nvmem_device* n = s.reg(c);
        // The accepted row has no message, so it must leave the loop body before the log is
        // searched.
        if (!r.err) {
            EXPECT_FALSE(IS_ERR(n));
            continue;
        }
        EXPECT_EQ(PTR_ERR(n), r.err);
        EXPECT_TRUE(log.has(r.message)) << test_support::console_text;
    }
}

TEST(Nvmem, KeepoutsFillReadsAndSkipWrites)
{
    ram_store s(32);
    const nvmem_keepout k[] = {{4, 8, 0xff}};
    nvmem_config c = s.config();
    c.keepout = k;
    c.nkeepout = 1;
    ASSERT_FALSE(IS_ERR(s.reg(c)));
    u8 buf[16];
    // Reads made while registering, if there were any, must not count in the comparison below.
    s.reads.clear();
    ASSERT_EQ(nvmem_device_read(s.nvmem, 0, 16, buf), 16);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(buf[i], i >= 4 && i < 8 ? 0xff : s.bytes[size_t(i)]) << i;
    // The request for 0-15 reaches the accessor as 0-3 and 8-15. Bytes 4-7 are filled with the
    // keepout's 0xff without a call.
    EXPECT_EQ(s.reads, (std::vector<std::pair<unsigned, size_t>>{{0, 4}, {8, 8}}));

    u8 ones[16];
    memset(ones, 0x11, sizeof ones);
    // Bytes 2-11 are asked for and 4-7 are skipped, so two pieces of 2 and 4 bytes are written.
    // The return value is still the full 10, so a caller can't tell from it that bytes were left
    // out.
    ASSERT_EQ(nvmem_device_write(s.nvmem, 2, 10, ones), 10);
    EXPECT_EQ(s.writes, (std::vector<std::pair<unsigned, size_t>>{{2, 2}, {8, 4}}));
    // Byte 4 starts as 4 * 7 + 1 = 0x1d, so it could hold 0x11 only through a write.
    EXPECT_NE(s.bytes[4], 0x11) << "the keepout is not written";

    // Nothing is asked of the accessor past the end of the store.
    s.reads.clear();
    // 30 + 4 passes the end at 32, and the whole read is refused instead of being cut to two
    // bytes. An offset of 33 is refused even for a length of zero.
    EXPECT_EQ(nvmem_device_read(s.nvmem, 30, 4, buf), -EINVAL);
    EXPECT_EQ(nvmem_device_read(s.nvmem, 33, 0, buf), -EINVAL);
    EXPECT_TRUE(s.reads.empty());
    EXPECT_EQ(nvmem_device_read(nullptr, 0, 1, buf), -EINVAL);
}

// Reads a consumer's cell by name.
std::vector<u8> read_cell(device* consumer, const char* id, int* err = nullptr)
{
    // An empty result may stand for a failure, and err tells which one: the look-up's or the
    // read's.
    nvmem_cell* cell = nvmem_cell_get(consumer, id);
    if (IS_ERR(cell)) {
        if (err)
            *err = int(PTR_ERR(cell));
        return {};
    }
    size_t len = 0;
    void* v = nvmem_cell_read(cell, &len);
    // The cell can be given back before the result is looked at, because the read returned a
    // buffer of its own that is freed separately below.
    nvmem_cell_put(cell);
    if (IS_ERR(v)) {
        if (err)
            *err = int(PTR_ERR(v));
        return {};
    }
    std::vector<u8> out(static_cast<u8*>(v), static_cast<u8*>(v) + len);
    kfree(v);
    // Success overwrites the caller's variable too, so one err can serve several calls without
    // keeping an old failure.
    if (err)
        *err = 0;
    return out;
}

// A consumer that is initialised but not added to the device tree of the system. That is enough
// for look-ups, which go by its node or, with no node, by its name.
struct consumer_dev {
    device dev{};
    explicit consumer_dev(const char* node, const char* name = "nvmem-consumer")
    {
        device_initialize(&dev);
        // The device is a member of this object, so dropping the last reference must not free any
        // memory.
        dev.release = [](device*) {};
        dev.initial_name = name;
        if (node)
            dev.of_node = of_find_node_by_path(node);
    }
    ~consumer_dev()
    {
        // Managed resources are released while the device still holds its reference. After that
        // the reference from device_initialize is dropped.
        devres_release_all(&dev);
        put_device(&dev);
    }
};

TEST(Nvmem, CellsFromTheTreeWithBitFieldsAndMacBases)
{
    consumer_dev consumer("/consumer");
    int err = 0;
    read_cell(&consumer.dev, "field", &err);
    EXPECT_EQ(err, -EPROBE_DEFER) << "the provider is not there yet";

    ram_store s(128, "store-a-parent", "/store-a");
    // The field takes bits 3 to 7 of this byte: 0b10110000 shifted right by 3 is 0b10110.
    s.bytes[2] = 0b10110000;
    const char ascii[] = "00:11:22:33:44:fe";
    // 17 characters are copied, without the terminating zero, so the parser has to go by the
    // cell's length.
    memcpy(s.bytes.data() + 0x30, ascii, 17);
    // This cell is expected back unchanged. Its last byte is 0xff, so a wrongly added index would
    // carry into the fifth byte and be seen.
    const u8 raw[6] = {0x02, 0, 0, 0, 0, 0xff};
    memcpy(s.bytes.data() + 0x10, raw, 6);
    memcpy(s.bytes.data() + 0x20, "0A1b2C3d4E5f", 12);
    nvmem_config c = s.config("store-a");
    c.add_legacy_fixed_of_cells = true;
    ASSERT_FALSE(IS_ERR(s.reg(c)));

    EXPECT_EQ(read_cell(&consumer.dev, "field"), (std::vector<u8>{0b10110})) << "bits 3 to 7";
    EXPECT_EQ(read_cell(&consumer.dev, "mac-address"), (std::vector<u8>{0x00, 0x11, 0x22, 0x33, 0x45, 0x01}))
        << "the fourth interface's address, carried into the fifth byte";
    EXPECT_EQ(read_cell(&consumer.dev, "base"), std::vector<u8>(raw, raw + 6));
    EXPECT_EQ(read_cell(&consumer.dev, "raw").size(), 16u) << "no post-processing for 16 bytes";
    read_cell(&consumer.dev, "nothing", &err);
    EXPECT_EQ(err, -ENOENT);

    // The hex form, through the core's own cell read with an index.
    nvmem_cell* hex = of_nvmem_cell_get(of_find_node_by_path("/consumer"), "mac-address");
    ASSERT_FALSE(IS_ERR(hex));
    nvmem_cell_put(hex);

    // The cells' files.
    EXPECT_TRUE(sysfs_text::exists(s.path() + "/cells/field@2"));
    EXPECT_TRUE(sysfs_text::exists(s.path() + "/cells/mac@30"));
    EXPECT_EQ(sysfs_text::read(s.path() + "/cells/word@4"), std::string(reinterpret_cast<char*>(&s.bytes[4]), 2));
    EXPECT_EQ(sysfs_text::read(s.path() + "/type"), "Unknown\n");

    // Whole-provider look-ups.
    nvmem_device* by_node = nvmem_device_get(&consumer.dev, "store");
    ASSERT_FALSE(IS_ERR(by_node));
    // The look-up by node leads to the very device that was registered, not to a copy, and it
    // needs its own put.
    EXPECT_EQ(by_node, s.nvmem);
    nvmem_device_put(by_node);
    nvmem_device* by_name = nvmem_device_get(&consumer.dev, "nvmem"); // no such name in "nvmem-names"
    EXPECT_TRUE(IS_ERR(by_name));
}

TEST(Nvmem, TheMacBaseEncodingsAgainst48BitArithmetic)
{
    ram_store s(128, "store-a-parent", "/store-a");
    nvmem_config c = s.config("store-a");
    ASSERT_FALSE(IS_ERR(s.reg(c)));
    consumer_dev consumer("/consumer");
    // The seed is fixed, so each run goes through the same addresses and a failing round can be
    // repeated.
    std::mt19937 rng(39124);
    // Splits a 48-bit number into address bytes, highest first: the shift runs from 40 for byte 0
    // down to 0 for byte 5.
    auto bytes_of = [](u64 v) {
        std::vector<u8> out(6);
        for (int i = 0; i < 6; i++)
            out[size_t(i)] = u8(v >> (40 - 8 * i));
        return out;
    };
    for (int round = 0; round < 60; round++) {
        u64 base = (u64(rng()) << 16 | (rng() & 0xffff)) & 0xffffffffffffull;
        // All ones plus index 3 gives 00:00:00:00:00:02 once cut to 48 bits.
        if (round == 0)
            base = 0xffffffffffffull;  // the carry out of 48 bits is lost
        // Here base - 1 wraps the 64-bit value to all ones, and the mask leaves ff:ff:ff:ff:ff:ff.
        if (round == 1)
            base = 0;  // index -1 wraps below zero
        std::vector<u8> mac = bytes_of(base);
        char text[18];
        // Upper and lower case digits are mixed within one text, here and in the hex form, so both
        // have to be understood.
        snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        memcpy(s.bytes.data() + 0x30, text, 17);
        char hex[13];
        snprintf(hex, sizeof hex, "%02X%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        memcpy(s.bytes.data() + 0x20, hex, 12);
        memcpy(s.bytes.data() + 0x10, mac.data(), 6);
        // The provider stays registered while its bytes change, so these reads must reach the
        // store in each round. The three cells carry the indexes 3, -1 and 0.
        EXPECT_EQ(read_cell(&consumer.dev, "mac-address"), bytes_of((base + 3) & 0xffffffffffffull)) << text;
        EXPECT_EQ(read_cell(&consumer.dev, "hex"), bytes_of((base - 1) & 0xffffffffffffull)) << hex;
        EXPECT_EQ(read_cell(&consumer.dev, "base"), mac);
    }
    // Text that is no address fails the read.
    memcpy(s.bytes.data() + 0x30, "00:11:22:33:44:g0", 17);
    // Twelve characters as before, with only the last one no hex digit, so the length can't be the
    // reason for the refusal.
    memcpy(s.bytes.data() + 0x20, "00112233445x", 12);
    int err = 0;
    read_cell(&consumer.dev, "mac-address", &err);
    EXPECT_EQ(err, -EINVAL);
    read_cell(&consumer.dev, "hex", &err);
    EXPECT_EQ(err, -EINVAL);
}

// The bit-slicing model: the cell's value is bits [bit_offset, bit_offset +
// nbits) of the little-endian bit string of the stored bytes.
std::vector<u8> model_read(const std::vector<u8>& store, unsigned offset, unsigned bit_offset, unsigned nbits)
{
    // The field's own size, without the bit offset: 6 bits starting at bit 3 give one byte here,
    // although they reach into a second stored byte.
    unsigned bytes = (nbits + 7) / 8;
    std::vector<u8> out(bytes);
    for (unsigned i = 0; i < nbits; i++) {
        // Bit 0 is the lowest bit of byte 0. With offset 2 and bit_offset 3, the first bit is 2 *
        // 8 + 3 = 19, which is bit 3 of byte 2.
        unsigned src = offset * 8 + bit_offset + i;
        if ((store[src / 8] >> (src % 8)) & 1)
            out[i / 8] |= u8(1u << (i % 8));
    }
    return out;
}

TEST(Nvmem, RandomBitFieldCellsReadAndWriteAsTheBitsSay)
{
    std::mt19937 rng(20270101);
    ram_store s(64, "bits-store");
    ASSERT_FALSE(IS_ERR(s.reg(s.config("bits"))));
    for (int round = 0; round < 300; round++) {
        nvmem_cell_info info = {};
        info.name = "r";
        // The ranges keep the field inside the store: at worst it starts at bit 47 * 8 + 7 = 383
        // and ends at bit 422, in byte 52 of 64.
        info.offset = rng() % 48;
        info.bit_offset = rng() % 8;
        info.nbits = 1 + rng() % 40;
        // The byte count stays 1 whatever the width is, as the length is expected to follow from
        // the bits.
        info.bytes = 1;
        for (u8& b : s.bytes)
            b = u8(rng());
        std::vector<u8> want = model_read(s.bytes, info.offset, info.bit_offset, info.nbits);
        u8 got[16] = {};
        ssize_t n = nvmem_device_cell_read(s.nvmem, &info, got);
        // The core returns the count of stored bytes touched, which can be one more than the field
        // needs. For 6 bits at bit 3 that is (6 + 3 + 7) / 8 = 2, and the second byte must read as
        // zero.
        unsigned cell_bytes = (info.nbits + info.bit_offset + 7) / 8;
        ASSERT_EQ(n, ssize_t(cell_bytes));
        for (size_t i = 0; i < want.size(); i++)
            ASSERT_EQ(got[i], want[i]) << "round " << round << " byte " << i;
        for (size_t i = want.size(); i < cell_bytes; i++)
            ASSERT_EQ(got[i], 0) << "bytes above the field are cleared";

        // Writing a new value changes exactly the field's bits.
        std::vector<u8> before = s.bytes;
        u8 value[16] = {};
        for (unsigned i = 0; i < want.size(); i++)
            value[i] = u8(rng());
        // The top byte may carry only bits of the field: for 13 bits, 13 % 8 = 5 and the mask is
        // 0x1f. A whole last byte must skip this step, since the mask would then be 0 and wipe it.
        if (info.nbits % 8)
            value[want.size() - 1] &= u8((1u << (info.nbits % 8)) - 1);
        ASSERT_GE(nvmem_device_cell_write(s.nvmem, &info, value), 0);
        EXPECT_EQ(model_read(s.bytes, info.offset, info.bit_offset, info.nbits),
                  std::vector<u8>(value, value + want.size()));
        // All 512 bits of the store are compared with the copy taken before the write, so damage
        // to the neighbours in the first and last byte is found as well.
        for (unsigned bit = 0; bit < 64 * 8; bit++) {
            unsigned first = info.offset * 8 + info.bit_offset;
            if (bit >= first && bit < first + info.nbits)
                continue;
            ASSERT_EQ((s.bytes[bit / 8] >> (bit % 8)) & 1, (before[bit / 8] >> (bit % 8)) & 1)
                << "round " << round << " bit " << bit << " outside the field";
        }
    }
}

TEST(Nvmem, CellWritesAndNumberReadsRefuseWhatTheyCannotDo)
{
    ram_store s(128, "store-a-parent", "/store-a");
    nvmem_config c = s.config("store-a");
    c.add_legacy_fixed_of_cells = true;
    ASSERT_FALSE(IS_ERR(s.reg(c)));
    consumer_dev consumer("/consumer");

    nvmem_cell* mac = nvmem_cell_get(&consumer.dev, "base");
    ASSERT_FALSE(IS_ERR(mac));
    u8 six[6] = {};
    // The length is right for the cell, so the refusal comes from the post-processing and not from
    // the size.
    EXPECT_EQ(nvmem_cell_write(mac, six, 6), -EINVAL) << "a post-processed cell";
    nvmem_cell_put(mac);

    nvmem_cell* field = nvmem_cell_get(&consumer.dev, "field");
    ASSERT_FALSE(IS_ERR(field));
    u8 v = 0x1f;
    EXPECT_EQ(nvmem_cell_write(field, &v, 1), 1);
    EXPECT_EQ(s.bytes[2] >> 3, 0x1f);
    // The cell was obtained while the provider was still writable. The refusal that follows shows
    // that the state is checked at each write, not when the cell is looked up.
    EXPECT_EQ(sysfs_text::write(s.path() + "/force_ro", "1"), 1);
    EXPECT_EQ(nvmem_cell_write(field, &v, 1), -EINVAL) << "read-only now";
    EXPECT_EQ(sysfs_text::read(s.path() + "/force_ro"), "1\n");
    nvmem_cell_put(field);

    u16 w;
    EXPECT_EQ(nvmem_cell_read_u16(&consumer.dev, "base", &w), -EINVAL) << "6 bytes";

    // A 40-bit field is too wide for 32 bits.
    ram_store t(16, "wide-store");
    const nvmem_cell_info wide = {"wide", 0, 0, 8, 0, 40, nullptr, nullptr, nullptr};
    nvmem_cell_table table = {"wide", &wide, 1, {}};
    // The table has to be in place before the provider of the same name registers, since that is
    // when its cells are made. It can be removed afterwards, and the look-ups below still find the
    // cell.
    nvmem_add_cell_table(&table);
    ASSERT_FALSE(IS_ERR(t.reg(t.config("wide"))));
    nvmem_del_cell_table(&table);
    // The record joins the provider's name, the cell's name, the consumer device's name and the id
    // by which that consumer asks. The consumer below has no node, so it is found by name.
    nvmem_cell_lookup lookup = {"wide", "wide", "wide-consumer", "w", {}};
    nvmem_add_cell_lookups(&lookup, 1);
    consumer_dev plain(nullptr, "wide-consumer");
    u32 v32;
    u64 v64;
    EXPECT_EQ(nvmem_cell_read_variable_le_u32(&plain.dev, "w", &v32), -ERANGE);
    ASSERT_EQ(nvmem_cell_read_variable_le_u64(&plain.dev, "w", &v64), 0);
    u64 want = 0;
    // The bytes are joined lowest first: 1, 8, 15, 22 and 29 make 0x1d160f0801, which needs more
    // than 32 bits.
    for (int i = 0; i < 5; i++)
        want |= u64(t.bytes[size_t(i)]) << (8 * i);
    EXPECT_EQ(v64, want);
    EXPECT_EQ(nvmem_cell_read_u64(&plain.dev, "none", &v64), -ENOENT);
    nvmem_del_cell_lookups(&lookup, 1);
}

TEST(Nvmem, CellsOutsideTheStoreOrUnalignedAreRefused)
{
    ram_store s(16, "small-store");
    nvmem_config c = s.config("small");
    c.word_size = 2;
    c.stride = 2;
    ASSERT_FALSE(IS_ERR(s.reg(c)));
    struct row {
        nvmem_cell_info info;
        int err;
    };
    // The store has 16 bytes, with word and stride 2. "past" would end at 18, and "odd" starts at
    // 1. "rawlen" gives a raw length of 3, which is no multiple of the word, while "rounded" has 3
    // bytes with the raw length left at 0 and is accepted.
    const row rows[] = {
        {{"past", 14, 0, 4, 0, 0, nullptr, nullptr, nullptr}, -EINVAL},
        {{"odd", 1, 0, 2, 0, 0, nullptr, nullptr, nullptr}, -EINVAL},
        {{"rawlen", 0, 3, 2, 0, 0, nullptr, nullptr, nullptr}, -EINVAL},
        {{"rounded", 0, 0, 3, 0, 0, nullptr, nullptr, nullptr}, 0},
        // A bit field starts inside its first byte and needs a byte to shift.
        {{"far-bits", 0, 0, 2, 8, 4, nullptr, nullptr, nullptr}, -EINVAL},
        {{"no-bytes", 0, 0, 0, 3, 0, nullptr, nullptr, nullptr}, -EINVAL},
    };
    for (const row& r : rows)
        EXPECT_EQ(nvmem_add_one_cell(s.nvmem, &r.info), r.err) << r.info.name;
    // The same records through the provider's own cell calls.
    for (const row& r : rows) {
        nvmem_cell_info info = r.info;
        u8 buf[8] = {};
        if (r.err) {
            EXPECT_EQ(nvmem_device_cell_read(s.nvmem, &info, buf), r.err) << r.info.name;
            EXPECT_EQ(nvmem_device_cell_write(s.nvmem, &info, buf), r.err) << r.info.name;
        }
    }
}

TEST(Nvmem, LayoutsThatNoDriverParsesDeferTheirCells)
{
    ram_store b(16, "store-b-parent", "/store-b");
    ASSERT_FALSE(IS_ERR(b.reg(b.config("store-b"))));
    ASSERT_NE(b.nvmem->layout, nullptr);
    // The layout device exists but no driver is bound to it. Its cells are therefore reported as
    // not ready yet, with -EPROBE_DEFER, and not as missing.
    EXPECT_EQ(b.nvmem->layout->dev.driver, nullptr);
    consumer_dev consumer("/consumer");
    int err = 0;
    read_cell(&consumer.dev, "parsed", &err);
    EXPECT_EQ(err, -EPROBE_DEFER);

    // A second provider on the same node makes no second layout device.
    ram_store again(16, "store-b-again", "/store-b");
    ASSERT_FALSE(IS_ERR(again.reg(again.config("store-b2"))));
    EXPECT_EQ(again.nvmem->layout, nullptr);

    ram_store c(16, "store-c-parent", "/store-c");
    ASSERT_FALSE(IS_ERR(c.reg(c.config("store-c"))));
    EXPECT_EQ(c.nvmem->layout, nullptr) << "a container without a compatible";

    ram_store bad(16, "bad-parent", "/bad-reg");
    nvmem_config bc = bad.config("bad");
    bc.add_legacy_fixed_of_cells = true;
    test_support::console_capture log;
    // One cell node with a bad "reg" makes the whole registration fail. The cell is not just left
    // out.
    EXPECT_EQ(PTR_ERR(bad.reg(bc)), -EINVAL);
    EXPECT_TRUE(log.has("nvmem: invalid reg on /bad-reg/short@0")) << test_support::console_text;
}

TEST(Nvmem, TheStoreFile)
{
    ram_store s(32, "file-store");
    nvmem_config c = s.config("file");
    c.root_only = true;
    c.type = NVMEM_TYPE_OTP;
    c.read_only = true;
    ASSERT_FALSE(IS_ERR(s.reg(c)));
    EXPECT_EQ(sysfs_text::read(s.path() + "/type"), "OTP\n");
    // The mask drops the file type bits. Only the owner may read, and there is no write permission
    // although the configuration has a write accessor, because read_only is set.
    EXPECT_EQ(sysfs_path_mode((s.path() + "/nvmem").c_str()) & 0777, 0400);
    EXPECT_EQ(sysfs_text::read(s.path() + "/nvmem"), std::string(reinterpret_cast<char*>(s.bytes.data()), 32));

    ram_store r(8, "ro-store");
    nvmem_config rc = r.config("readonly");
    rc.reg_write = nullptr;
    ASSERT_FALSE(IS_ERR(r.reg(rc)));
    EXPECT_EQ(sysfs_path_mode((r.path() + "/nvmem").c_str()) & 0777, 0444);
    EXPECT_FALSE(sysfs_text::exists(r.path() + "/force_ro")) << "only with a write accessor";
}

}  // namespace

// ---- A station address in NOR flash ------------------------------------------

extern orvek::host_cfi_flash nvmem_flash;

namespace {

// The NOR window's device, made once: physmap probes the chip, the
// partitions are registered and "config" becomes a provider.
void ensure_flash()
{
    static bool made;
    if (made)
        return;
    // Set before the work is done, so a set-up that failed is not tried again by a later call.
    made = true;
    // The address as the factory wrote it, at 0x10 of the "config" partition.
    const u8 factory[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0xfe};
    // 0x7c0010 is the partition's start, 0x7c0000, plus 0x10. The bytes go directly into the chip
    // model's memory, which main() has set up before the tests run.
    std::memcpy(nvmem_flash.data + 0x7c0010, factory, sizeof factory);
    device_node* np = of_find_node_by_path("/flash@b8000000");
    ASSERT_NE(np, nullptr);
    ASSERT_NE(of_platform_device_create(np, nullptr, nullptr), nullptr);
    of_node_put(np);
}

}  // namespace

TEST(Nvmem, AnEthernetControllerTakesItsAddressFromACellOfAFlashPartition)
{
    ensure_flash();
    device_node* eth = of_find_node_by_path("/ethernet@b0024000");
    ASSERT_NE(eth, nullptr);
    u8 mac[6] = {};
    // The address comes through the whole chain: the controller's node names a cell, the cell lies
    // in the flash partition's provider, and that provider reads the chip model. 0x44fe + 2 =
    // 0x4500, so the last two bytes become 45:00.
    ASSERT_EQ(of_get_mac_address(eth, mac), 0);
    // The cell's index 2 is added to the base with its carry.
    const u8 want[6] = {0x02, 0x11, 0x22, 0x33, 0x45, 0x00};
    EXPECT_EQ(std::memcmp(mac, want, 6), 0) << std::hex << int(mac[4]) << ":" << int(mac[5]);
    of_node_put(eth);
}
