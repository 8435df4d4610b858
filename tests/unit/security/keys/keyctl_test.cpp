// The add_key, request_key and keyctl calls with their argument rules and
// errors, and the "user" and "logon" types behind them.
#include <cstring>
#include <string>

#include <orvek/arch/ptrace.h>
#include <orvek/uaccess.h>

#include "keys_support.h"

using namespace keys_test;
using cap_test::UBASE;

namespace {

// Places the arguments in gpr[3] and the registers after it, in list order, then hands the frame
// to a system call handler as a real entry would. The list {a, b} fills gpr[3] and gpr[4]. The
// handler's return value comes back unchanged: a result, or a negative errno.
long call(long (*fn)(orvek::pt_regs*), std::initializer_list<unsigned long> args)
{
    // The frame starts zeroed, so an argument a test leaves out reads as 0.
    orvek::pt_regs r{};
    unsigned i = 3;
    for (unsigned long a : args)
        r.gpr[i++] = a;
    return fn(&r);
}

// The command number is the first value, so it lands in gpr[3] and the command's own arguments
// start at gpr[4].
long keyctl(std::initializer_list<unsigned long> args) { return call(orvek::sys_keyctl, args); }

// Strings and buffers in the mapped user pages.
constexpr unsigned long U_TYPE = UBASE;
// The type string has the 0x100 bytes below this to itself, enough for the 32-character name with
// its NUL that the first case writes.
constexpr unsigned long U_DESC = UBASE + 0x100;
constexpr unsigned long U_DATA = UBASE + 0x1000;
// One page above U_DATA: a payload of more than 4096 bytes would run into this buffer.
constexpr unsigned long U_BUF = UBASE + 0x2000;
constexpr unsigned long U_UNMAPPED = UBASE + cap_test::UPAGES * 4096 + 0x10000;

// copy_to_user returns the number of bytes it could not copy, so 0 means the whole buffer arrived.
// A failed ASSERT leaves this helper only; the calling test runs on.
void put_bytes(unsigned long at, const void* p, size_t n)
{
    ASSERT_EQ(orvek::copy_to_user(reinterpret_cast<void __user*>(at), p, n), 0u);
}
void put_str(unsigned long at, const std::string& s) { put_bytes(at, s.c_str(), s.size() + 1); }
// EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
std::string get_bytes(unsigned long at, size_t n)
{
    std::string s(n, '\0');
    EXPECT_EQ(orvek::copy_from_user(s.data(), reinterpret_cast<const void __user*>(at), n), 0u);
    return s;
}

// Writes the strings to their fixed user addresses and makes the call. Each call overwrites what
// the last one left there, which matters to tests that pass U_TYPE or U_DESC themselves
// afterwards. A null desc is passed on as address 0.
long add_key(const std::string& type, const char* desc, const std::string& data, long ring)
{
    put_str(U_TYPE, type);
    if (desc)
        put_str(U_DESC, desc);
    put_bytes(U_DATA, data.data(), data.size());
    // The length leaves out the NUL, so "hello" is a payload of 5 bytes. The casts are needed
    // because a braced list of unsigned long refuses a narrowing conversion from a signed
    // variable.
    return call(orvek::sys_add_key, {U_TYPE, desc ? U_DESC : 0, U_DATA, data.size(), (unsigned long)ring});
}

constexpr long SESSION = orvek::KEY_SPEC_SESSION_KEYRING;

class Keyctl : public KeysTest {};

TEST_F(Keyctl, AddKeyChecksTypeAndDescription)
{
    run([] {
        // as_user clears the effective and permitted capabilities, so the results are those of an
        // unprivileged caller.
        cap_test::become(as_user(1200));
        // The two runs of 't' sit on either side of the length limit: 31 characters and a NUL make
        // 32 bytes and get as far as the type lookup (-ENODEV), while 32 characters are refused as
        // an argument (-EINVAL). A logon description needs text before its colon, which "svc:name"
        // further down has.
        const struct {
            std::string type;
            const char* desc;
            long expected;
        } cases[] = {
            {".dead", "x", -EPERM},
            {".request_key_auth", "x", -EPERM},
            {"keyring", ".hidden", -EPERM},
            {std::string(31, 't'), "x", -ENODEV},
            {std::string(32, 't'), "x", -EINVAL},
            {"", "x", -EINVAL},
            {"user", nullptr, -EINVAL},
            {"logon", "nocolon", -EINVAL},
            {"logon", ":lead", -EINVAL},
        };
        for (const auto& c : cases)
            EXPECT_EQ(add_key(c.type, c.desc, "payload", SESSION), c.expected) << c.type << " " << (c.desc ? c.desc : "");
        // The loop left the strings of its last row, "logon" and ":lead", in the user pages.
        put_str(U_TYPE, "user");
        put_str(U_DESC, "big");
        EXPECT_EQ(call(orvek::sys_add_key, {U_TYPE, U_DESC, U_DATA, 1048576, (unsigned long)SESSION}), -EINVAL);
        // The type, the description and the length of 10 are valid here, so the fault can come
        // only from reading the payload.
        EXPECT_EQ(call(orvek::sys_add_key, {U_TYPE, U_DESC, U_UNMAPPED, 10, (unsigned long)SESSION}), -EFAULT);
        EXPECT_EQ(add_key("user", "empty", "", SESSION), -EINVAL);
        long logon = add_key("logon", "svc:name", "secret", SESSION);
        ASSERT_GT(logon, 0);
        EXPECT_EQ(keyctl({11, (unsigned long)logon, U_BUF, 64}), -EOPNOTSUPP) << "logon payloads stay inside";
        keyctl({7, (unsigned long)SESSION});
    });
}

// The payload limit of "user" keys, under root's larger byte quota.
TEST_F(Keyctl, UserPayloadsHoldUpTo32767Bytes)
{
    run([] {
        orvek::key* ring = new_keyring("big-payloads");
        // One string is at the limit and one a byte over it. They go to key_create_or_update from
        // kernel memory, since 32767 bytes at U_DATA would overwrite U_BUF.
        std::string max(32767, 'm'), over(32768, 'm');
        orvek::key_ref_t r = orvek::key_create_or_update(owned(ring), "user", "max", max.data(), max.size(),
                                                         orvek::KEY_PERM_UNDEF, 0);
        ASSERT_FALSE(orvek::IS_ERR(r));
        EXPECT_EQ(orvek::key_ref_to_ptr(r)->datalen, 32767u);
        orvek::key_ref_put(r);
        r = orvek::key_create_or_update(owned(ring), "user", "over", over.data(), over.size(), orvek::KEY_PERM_UNDEF, 0);
        // A failed call hands back an error and no reference, so there is nothing to put.
        EXPECT_EQ(orvek::PTR_ERR(r), -EINVAL);
        orvek::keyring_clear(ring);
        orvek::key_put(ring);
    });
}

TEST_F(Keyctl, DescribeReadAndUpdate)
{
    run([] {
        cap_test::become(as_user(1000));
        long id = add_key("user", "greeting", "hello", SESSION);
        ASSERT_GT(id, 0);
        // Type, uid, gid, permission mask in hex and description, 32 characters in all. The
        // terminating NUL counts too, so the expected length is 33.
        const std::string want = std::string("user;1000;1000;3f010000;greeting") + '\0';
        EXPECT_EQ(keyctl({6, (unsigned long)id, 0, 0}), long(want.size()));
        EXPECT_EQ(keyctl({6, (unsigned long)id, U_BUF, 10}), long(want.size())) << "too short: nothing copied";
        EXPECT_EQ(keyctl({6, (unsigned long)id, U_BUF, want.size()}), long(want.size()));
        EXPECT_EQ(get_bytes(U_BUF, want.size()), want);

        EXPECT_EQ(keyctl({11, (unsigned long)id, 0, 0}), 5) << "a null buffer gets the length";
        // A buffer too small gets the length and nothing copied.
        EXPECT_EQ(keyctl({11, (unsigned long)id, U_BUF, 3}), 5);
        // U_BUF still starts with the "user;..." text of the describe call, so finding "use" shows
        // that the short read wrote nothing.
        EXPECT_EQ(get_bytes(U_BUF, 3), "use");
        EXPECT_EQ(keyctl({11, (unsigned long)id, U_BUF, 64}), 5);
        EXPECT_EQ(get_bytes(U_BUF, 5), "hello");

        // An update keeps the timeout the owner set.
        EXPECT_EQ(keyctl({15, (unsigned long)id, 90}), 0);
        // The lookup takes a reference, so k can still be inspected after the key is revoked.
        orvek::key* k = orvek::key_lookup(orvek::key_serial_t(id));
        orvek::time64_t expiry = k->expiry;
        put_bytes(U_DATA, "bonjour", 7);
        EXPECT_EQ(keyctl({2, (unsigned long)id, U_DATA, 7}), 0);
        EXPECT_EQ(k->expiry, expiry);
        EXPECT_EQ(keyctl({11, (unsigned long)id, U_BUF, 64}), 7);
        // One byte over a page. The source runs one byte into U_BUF, which is mapped, so the error
        // is about the length and not a fault.
        EXPECT_EQ(keyctl({2, (unsigned long)id, U_DATA, 4097}), -EINVAL);

        // A revoked user key gives its quota back and reads as revoked.
        EXPECT_EQ(keyctl({3, (unsigned long)id}), 0);
        EXPECT_EQ(k->datalen, 0u);
        EXPECT_EQ(keyctl({11, (unsigned long)id, U_BUF, 64}), -EKEYREVOKED);
        orvek::key_put(k);
        keyctl({7, (unsigned long)SESSION});
    });
}

TEST_F(Keyctl, CommandArgumentRules)
{
    run([] {
        cap_test::become(as_user(1201));
        // Filled with 9s so that the zero bytes expected below can be told from bytes left
        // untouched.
        unsigned char caps[4] = {9, 9, 9, 9};
        put_bytes(U_BUF, caps, 4);
        EXPECT_EQ(keyctl({31, U_BUF, 4}), 2);
        // The explicit length keeps the two trailing NULs, at which a plain C string would end.
        EXPECT_EQ(get_bytes(U_BUF, 4), std::string("\xe1\x03\x00\x00", 4));
        EXPECT_EQ(keyctl({31, U_UNMAPPED, 4}), -EFAULT);

        long old = keyctl({14, (unsigned long)-1});
        EXPECT_GE(old, 0);
        EXPECT_EQ(keyctl({14, 6}), -EINVAL);
        // Setting a value returns the one before it. Getting old back also shows that the refused
        // 6 changed nothing.
        EXPECT_EQ(keyctl({14, 3}), old);
        EXPECT_EQ(keyctl({14, (unsigned long)-1}), 3);

        // These error values are refused before the caller's authority is looked at; the value 1
        // below passes this check and fails on the authority with -EPERM.
        for (unsigned long err : {0ul, 512ul, 513ul, 514ul, 516ul, 4095ul})
            EXPECT_EQ(keyctl({19, 1234, 10, err, 0}), -EINVAL) << err;
        EXPECT_EQ(keyctl({19, 1234, 10, 1, 0}), -EPERM) << "without an assumed authority";
        EXPECT_EQ(keyctl({12, 1234, 0, 0, 0}), -EPERM);
        EXPECT_EQ(keyctl({16, (unsigned long)-1}), -EINVAL);
        EXPECT_EQ(keyctl({16, 0}), 0);
        EXPECT_EQ(keyctl({16, 1234}), -ENOKEY);

        // Commands without support answer just as the unknown number 1000 does.
        for (unsigned long cmd : {22ul, 23ul, 25ul, 26ul, 27ul, 28ul, 32ul, 1000ul})
            EXPECT_EQ(keyctl({cmd, 0, 0, 0, 0}), -EOPNOTSUPP) << cmd;
        EXPECT_EQ(keyctl({24, 1, 1, 0, 0}), -EINVAL);
        EXPECT_EQ(keyctl({24, 1, 0, 0, 0}), -EOPNOTSUPP);

        EXPECT_EQ(keyctl({0, (unsigned long)-6, 0}), -EINVAL);
        EXPECT_EQ(keyctl({0, 0, 0}), -EINVAL);
        EXPECT_EQ(keyctl({0, (unsigned long)-1, 0}), -ENOKEY);
        // A last argument of 1 creates the keyring that the call above did not find; the call
        // after this one then finds the same serial without it.
        long tid = keyctl({0, (unsigned long)-1, 1});
        EXPECT_GT(tid, 0);
        EXPECT_EQ(keyctl({0, (unsigned long)-1, 0}), tid);

        long id = add_key("user", "perm", "v", SESSION);
        // Bit 0x40000000 lies outside the four permission groups, which use six bits of each byte
        // (0x3f).
        EXPECT_EQ(keyctl({5, (unsigned long)id, 0x40000000}), -EINVAL);
        EXPECT_EQ(keyctl({5, (unsigned long)id, 0x3f3f0000}), 0);
        EXPECT_EQ(keyctl({4, (unsigned long)id, (unsigned long)-1, (unsigned long)-1}), 0);
        EXPECT_EQ(keyctl({4, (unsigned long)id, 0, (unsigned long)-1}), -EACCES) << "giving away needs privilege";
        EXPECT_EQ(keyctl({30, (unsigned long)id, (unsigned long)SESSION, (unsigned long)-1, 2}), -EINVAL);
        EXPECT_EQ(keyctl({17, (unsigned long)id, U_BUF, 8}), 1);
        EXPECT_EQ(keyctl({21, (unsigned long)id}), 0);
        EXPECT_EQ(keyctl({6, (unsigned long)id, 0, 0}), -ENOKEY) << "an invalidated key is gone";

        // A keyring that rejects every link.
        long ring = add_key("keyring", "locked", "", SESSION);
        ASSERT_GT(ring, 0);
        EXPECT_EQ(keyctl({29, (unsigned long)ring, 0, 0}), 0);
        EXPECT_EQ(keyctl({29, (unsigned long)ring, 0, 0}), -EEXIST);
        EXPECT_EQ(add_key("user", "in-locked", "v", ring), -EPERM);
        put_str(U_TYPE, "user");
        // A type without a restriction is an argument error, reported ahead of the -EEXIST an
        // already restricted ring gives.
        EXPECT_EQ(keyctl({29, (unsigned long)ring, U_TYPE, 0}), -EINVAL);
        keyctl({7, (unsigned long)SESSION});
    });
}

TEST_F(Keyctl, SearchLinkUnlinkAndRequestWithoutCallout)
{
    run([] {
        cap_test::become(as_user(1202));
        // Builds session -> outer -> inner -> needle, so the searches below have to descend
        // through nested keyrings.
        long ring = add_key("keyring", "outer", "", SESSION);
        long inner = add_key("keyring", "inner", "", ring);
        long id = add_key("user", "needle", "v", inner);
        ASSERT_GT(id, 0);
        put_str(U_TYPE, "user");
        put_str(U_DESC, "needle");
        EXPECT_EQ(keyctl({10, (unsigned long)ring, U_TYPE, U_DESC, 0}), id);
        put_str(U_DESC, "missing");
        EXPECT_EQ(keyctl({10, (unsigned long)ring, U_TYPE, U_DESC, 0}), -ENOKEY);
        EXPECT_EQ(call(orvek::sys_request_key, {U_TYPE, U_DESC, 0, 0}), -ENOKEY) << "no callout: no upcall";
        put_str(U_DESC, "needle");
        EXPECT_EQ(call(orvek::sys_request_key, {U_TYPE, U_DESC, 0, 0}), id);
        put_str(U_TYPE, "keyring");
        put_str(U_DESC, "nonexistent");
        put_str(U_DATA, "callout");
        // With callout text a key that is not found would be constructed, which is refused for
        // keyrings.
        EXPECT_EQ(call(orvek::sys_request_key, {U_TYPE, U_DESC, U_DATA, 0}), -EPERM);

        EXPECT_EQ(keyctl({8, (unsigned long)id, (unsigned long)ring}), 0);
        EXPECT_EQ(keyctl({9, (unsigned long)id, (unsigned long)ring}), 0);
        EXPECT_EQ(keyctl({9, (unsigned long)id, (unsigned long)ring}), -ENOENT);
        // outer already holds inner, so this link would close a cycle.
        EXPECT_EQ(keyctl({8, (unsigned long)ring, (unsigned long)inner}), -EDEADLK);
        EXPECT_EQ(keyctl({8, (unsigned long)id, (unsigned long)id}), -ENOTDIR);
        EXPECT_EQ(keyctl({11, (unsigned long)ring, U_BUF, 6}), -EINVAL);
        // The direct link to needle was removed above, so outer holds just inner: one serial of 4
        // bytes.
        EXPECT_EQ(keyctl({11, (unsigned long)ring, U_BUF, 8}), 4);
        keyctl({7, (unsigned long)SESSION});
    });
}

}  // namespace
