// The "IOAM6" family's requests as the tests make them, on a fixture that
// empties the initial namespace's tables after each test.
#pragma once

#include <cstring>
#include <vector>

#include <orvek/ioam6.h>

#include "genl_family_client.h"

namespace ioam6test {

using namespace orvek;
using bytes = std::vector<u8>;

// Each helper builds one netlink request and returns the family's answer, either an error number
// (0 or negative) or the records of a dump. SetUp must open the family before it clears, since
// clearing is itself made of dumps and deletions, and TearDown clears while the base fixture's
// connection is still there.
class Ioam6Genl : public ip6genl::GenlFamilyTest {
protected:
    void SetUp() override
    {
        GenlFamilyTest::SetUp();
        open("IOAM6");
        clear();
    }
    void TearDown() override
    {
        clear();
        GenlFamilyTest::TearDown();
    }
    void clear()
    {
        // The dump is complete before the first deletion, so removing entries cannot disturb a
        // listing in progress.
        for (auto& r : dumpns())
            EXPECT_EQ(delns(u16(nltest::find_attr(r, IOAM6_ATTR_NS_ID)->u32v())), 0);
        for (auto& r : dumpsc())
            EXPECT_EQ(delsc(nltest::find_attr(r, IOAM6_ATTR_SC_ID)->u32v()), 0);
    }
    static void put_u16(nltest::msg_builder& m, u16 type, u16 v) { m.attr(type, &v, 2); }

    // data and wide: all ones leave the attribute out.
    int addns(u16 id, u32 data = ~0u, u64 wide = ~u64(0))
    {
        auto m = req(IOAM6_CMD_ADD_NAMESPACE);
        put_u16(m, IOAM6_ATTR_NS_ID, id);
        if (data != ~0u)
            m.u32a(IOAM6_ATTR_NS_DATA, data);
        if (wide != ~u64(0))
            m.attr(IOAM6_ATTR_NS_DATA_WIDE, &wide, 8);
        return error_of(m);
    }
    int delns(u16 id)
    {
        auto m = req(IOAM6_CMD_DEL_NAMESPACE);
        put_u16(m, IOAM6_ATTR_NS_ID, id);
        return error_of(m);
    }
    int addsc(u32 id, const bytes& data)
    {
        auto m = req(IOAM6_CMD_ADD_SCHEMA);
        m.u32a(IOAM6_ATTR_SC_ID, id);
        m.attr(IOAM6_ATTR_SC_DATA, data.data(), data.size());
        return error_of(m);
    }
    int delsc(u32 id)
    {
        auto m = req(IOAM6_CMD_DEL_SCHEMA);
        m.u32a(IOAM6_ATTR_SC_ID, id);
        return error_of(m);
    }
    // sc < 0: detach (the "none" flag).
    int set_schema(u16 ns, long sc)
    {
        auto m = req(IOAM6_CMD_NS_SET_SCHEMA);
        put_u16(m, IOAM6_ATTR_NS_ID, ns);
        if (sc < 0)
            m.attr(IOAM6_ATTR_SC_NONE, nullptr, 0);
        else
            m.u32a(IOAM6_ATTR_SC_ID, u32(sc));
        return error_of(m);
    }
    // recv_len is the size offered for reading; a small one makes the listing arrive in more
    // parts.
    ip6genl::answer dump(u8 cmd, size_t recv_len = 65536)
    {
        auto m = req(cmd, NLM_F_REQUEST | NLM_F_DUMP);
        return ask(m, cmd, recv_len);
    }
    std::vector<std::vector<nltest::attr_view>> dumpns()
    {
        auto a = dump(IOAM6_CMD_DUMP_NAMESPACES);
        // A failed dump is reported here and whatever records came are still returned. A test that
        // expects an error calls dump itself.
        EXPECT_EQ(a.err, 0);
        return a.recs;
    }
    std::vector<std::vector<nltest::attr_view>> dumpsc()
    {
        auto a = dump(IOAM6_CMD_DUMP_SCHEMAS);
        EXPECT_EQ(a.err, 0);
        return a.recs;
    }
};

}  // namespace ioam6test
