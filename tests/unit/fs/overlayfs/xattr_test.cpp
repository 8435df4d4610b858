// The overlay's attributes on a real upper directory tree (tmpfs, which
// keeps trusted attributes): handles with their format checks, index names,
// opaque marks, redirects, metacopy records, the guarded write on an upper
// without attributes (ramfs), and the link-count and protection values.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/ramfs.h>
#include <orvek/xattr.h>

#include "lib/test_support.h"
#include "ovl_fixture.h"

namespace {

using namespace orvek;

// Plants raw attribute values on files and directories of an upper layer, then reads them back
// through the overlay's own functions to check what is accepted, ignored or refused. The fixture's
// record has one layer, the name space's root mount, and set, at and size_of all resolve names in
// that name space. Paths looked up through at are kept until TearDown, so tests can use their
// dentries freely. The OverlayValues tests at the end parse plain strings and need no file system.
class OverlayXattrs : public ovltest::OverlayNamespace {
protected:
    ovl_fs ofs{};
    ovl_layer upper{};
    // Owns the references of the paths that at hands out. TearDown puts them before the name space
    // goes away.
    std::vector<path> held;

    void SetUp() override
    {
        OverlayNamespace::SetUp();
        upper.mnt = root;
        ofs.layers = &upper;
        ofs.numlayer = 1;
        ASSERT_EQ(init_mkdir("/u/dir", 0755), 0);
        make_file("/u/file");
    }
    void TearDown() override
    {
        for (path& p : held)
            path_put(&p);
        OverlayNamespace::TearDown();
    }
    // The returned path is a copy sharing the reference stored in held, so a test must not put it
    // itself. Repeated calls for one name add a reference each time.
    path at(const std::string& name)
    {
        path p = lookup(name);
        EXPECT_NE(p.dentry, nullptr) << name;
        held.push_back(p);
        return p;
    }
    void set(const std::string& name, ovl_xattr ox, const void* value, size_t size)
    {
        ASSERT_EQ(vfs_setxattr(&nop_mnt_idmap, at(name).dentry, ovl_xattr_name(&ofs, ox), value, size, 0), 0);
    }
    void set(const std::string& name, ovl_xattr ox, const std::string& value)
    {
        set(name, ox, value.data(), value.size());
    }
    // A null buffer of size 0 asks for the stored size only. An empty attribute gives 0 and a
    // missing one a negative error, so the two can be told apart.
    ssize_t size_of(const std::string& name, ovl_xattr ox)
    {
        return vfs_getxattr(&nop_mnt_idmap, at(name).dentry, ovl_xattr_name(&ofs, ox), nullptr, 0);
    }
};

TEST_F(OverlayXattrs, NamesFollowTheUserxattrOption)
{
    EXPECT_STREQ(ovl_xattr_name(&ofs, OVL_XATTR_OPAQUE), "trusted.overlay.opaque");
    EXPECT_STREQ(ovl_xattr_name(&ofs, OVL_XATTR_PROTATTR), "trusted.overlay.protattr");
    EXPECT_STREQ(ovl_xattr_prefix(&ofs), "trusted.overlay.");
    // The option is read on every call, so the same record switches from trusted to user names at
    // once.
    ofs.config.userxattr = true;
    EXPECT_STREQ(ovl_xattr_name(&ofs, OVL_XATTR_METACOPY), "user.overlay.metacopy");
    EXPECT_STREQ(ovl_xattr_name(&ofs, OVL_XATTR_UUID), "user.overlay.uuid");
    EXPECT_STREQ(ovl_xattr_prefix(&ofs), "user.overlay.");
}

// A handle's stored form: 21 bytes of header and a fid.
std::vector<u8> wire(u8 version, u8 magic, u8 flags, size_t fid_len, int len_delta = 0)
{
    std::vector<u8> w(21 + fid_len);
    w[0] = version;
    w[1] = magic;
    // The length byte counts header and fid together: 21 + 8 = 29, or 0x1d. A len_delta of 4 makes
    // it say 33, 0x21, while only 29 bytes are stored. These are the values seen in the expected
    // messages below.
    w[2] = u8(21 + fid_len + len_delta);
    w[3] = flags;
    w[4] = 1;
    // Filler that changes from byte to byte, so that a shifted or cut copy does not compare equal.
    for (size_t i = 5; i < w.size(); i++)
        w[i] = u8(i * 7);
    return w;
}

std::vector<u8> shortened(std::vector<u8> v)
{
    // The length byte is left alone, so a header-only handle still claims 21 bytes while 20 are
    // stored.
    v.pop_back();
    return v;
}

TEST_F(OverlayXattrs, OriginHandlesAndTheirFormatChecks)
{
    // The results assume a big-endian machine: flag 1 alone is accepted, while 0, little-endian
    // and dependent on byte order, is not. Flag value 5 adds the upper mark to big-endian, and 9
    // carries a bit the reader does not know. Unknown versions, unknown flags and a foreign byte
    // order are ignored silently; a wrong magic or length is also ignored, but with a warning.
    struct {
        const char* what;
        std::vector<u8> value;
        bool read;
        const char* message;  // warning expected, or null: silent
    } cases[] = {
        {"big-endian", wire(0, 0xfb, 1, 8), true, nullptr},
        {"byte-order independent", wire(0, 0xfb, 2, 8), true, nullptr},
        {"upper", wire(0, 0xfb, 5, 0), true, nullptr},
        {"little-endian, dependent", wire(0, 0xfb, 0, 8), false, nullptr},
        {"unknown flag", wire(0, 0xfb, 9, 8), false, nullptr},
        {"version 1", wire(1, 0xfb, 1, 8), false, nullptr},
        {"magic 0xfa", wire(0, 0xfa, 1, 8), false, "overlayfs: invalid origin (00fa1d01"},
        {"stored shorter than len", wire(0, 0xfb, 1, 8, 4), false, "overlayfs: invalid origin (00fb2101"},
        {"shorter than the header", shortened(wire(0, 0xfb, 1, 0)),
         false, "overlayfs: invalid origin"},
        {"empty", {}, false, nullptr},
    };
    for (auto& c : cases) {
        set("/u/file", OVL_XATTR_ORIGIN, c.value.data(), c.value.size());
        libtest::log_capture log;
        ovl_fh* fh = ovl_get_fh(&ofs, at("/u/file").dentry, OVL_XATTR_ORIGIN);
        // An unusable handle is reported as null, the same as an absent one, and never as an error
        // pointer in these cases.
        ASSERT_FALSE(IS_ERR(fh)) << c.what;
        EXPECT_EQ(fh != nullptr, c.read) << c.what;
        if (fh) {
            // The version is the first stored byte and len covers the whole handle, so this range
            // is exactly what was written to the attribute.
            EXPECT_EQ(std::vector<u8>(&fh->fb.version, &fh->fb.version + fh->fb.len), c.value) << c.what;
            EXPECT_EQ(ovl_verify_fh(&ofs, at("/u/file").dentry, OVL_XATTR_ORIGIN, fh), 0) << c.what;
            // The handle is allocated for the caller, who has to free it.
            kfree(fh);
        }
        if (c.message) {
            EXPECT_NE(log.text().find(c.message), std::string::npos) << c.what << "\n" << log.text();
        } else {
            EXPECT_EQ(log.text().find("overlayfs:"), std::string::npos) << c.what << "\n" << log.text();
        }
        // Any stored origin, even an empty one, marks a copied-up object.
        path p = at("/u/file");
        EXPECT_TRUE(ovl_path_check_origin_xattr(&ofs, &p)) << c.what;
    }
    path dir = at("/u/dir");
    EXPECT_FALSE(ovl_path_check_origin_xattr(&ofs, &dir));
    EXPECT_EQ(ovl_get_fh(&ofs, dir.dentry, OVL_XATTR_ORIGIN), nullptr);
}

TEST_F(OverlayXattrs, VerifyComparesTheWholeStoredHandle)
{
    std::vector<u8> stored = wire(0, 0xfb, 1, 8);
    set("/u/file", OVL_XATTR_UPPER, stored.data(), stored.size());
    alignas(4) u8 buf[OVL_FH_MAX_SIZE] = {};
    auto* fh = reinterpret_cast<ovl_fh*>(buf);
    // The stored form is copied to fb, which need not be the start of ovl_fh.
    std::memcpy(&fh->fb, stored.data(), stored.size());
    dentry* d = at("/u/file").dentry;
    EXPECT_EQ(ovl_verify_fh(&ofs, d, OVL_XATTR_UPPER, fh), 0);
    // Flips one bit in the last of the eight fid bytes, so a comparison that stopped early would
    // miss it. The same operation below restores it.
    fh->fb.fid[7] ^= 1;
    EXPECT_EQ(ovl_verify_fh(&ofs, d, OVL_XATTR_UPPER, fh), -ESTALE);
    fh->fb.fid[7] ^= 1;
    // 25 is 21 + 4, half of the stored fid. The bytes up to there are equal, so only a check of
    // the length can tell the handles apart.
    fh->fb.len = 25;  // a shorter fid with the same leading bytes
    EXPECT_EQ(ovl_verify_fh(&ofs, d, OVL_XATTR_UPPER, fh), -ESTALE);
    // An absent attribute has its own error, distinct from the -ESTALE of a handle that differs.
    EXPECT_EQ(ovl_verify_fh(&ofs, d, OVL_XATTR_ORIGIN, fh), -ENODATA);
}

TEST_F(OverlayXattrs, IndexNamesAreTheLowerCaseHexOfTheStoredForm)
{
    for (size_t fid_len : {size_t(0), size_t(8), size_t(OVL_FH_FID_MAX)}) {
        std::vector<u8> w = wire(0, 0xfb, 1, fid_len);
        alignas(4) u8 buf[OVL_FH_MAX_SIZE] = {};
        auto* fh = reinterpret_cast<ovl_fh*>(buf);
        std::memcpy(&fh->fb, w.data(), w.size());
        char* name = nullptr;
        size_t len = 0;
        ASSERT_EQ(ovl_get_index_name_fh(fh, &name, &len), 0);
        // Two digits for each byte: a fid of 8 bytes makes a 29-byte handle and a name of 58
        // characters.
        EXPECT_EQ(len, 2 * w.size());
        EXPECT_EQ(std::string(name, len), libtest::hex(w.data(), w.size()));
        for (size_t i = 0; i < len; i++)
            EXPECT_TRUE(std::isdigit(name[i]) || (name[i] >= 'a' && name[i] <= 'f')) << name[i];
        // The name is allocated by the call and belongs to the caller.
        kfree(name);
    }
}

TEST_F(OverlayXattrs, OpaqueAndImpureAreExactlyOneY)
{
    // "yy" checks that the length counts as well as the first character, and the empty string that
    // being present is not enough.
    struct {
        const char* value;  // null: not set
        bool set;
    } cases[] = {{"y", true}, {"n", false}, {"yy", false}, {"", false}, {"0", false}, {nullptr, false}};
    for (auto& c : cases) {
        // A new directory in each round, so that no attribute is left from the round before; the
        // row with a null value depends on that.
        ASSERT_EQ(init_mkdir("/u/o", 0755), 0);
        if (c.value) {
            set("/u/o", OVL_XATTR_OPAQUE, c.value);
            set("/u/o", OVL_XATTR_IMPURE, c.value);
        }
        path p = at("/u/o");
        EXPECT_EQ(ovl_path_check_dir_xattr(&ofs, &p, OVL_XATTR_OPAQUE), c.set) << (c.value ? c.value : "none");
        EXPECT_EQ(ovl_path_check_dir_xattr(&ofs, &p, OVL_XATTR_IMPURE), c.set) << (c.value ? c.value : "none");
        ASSERT_EQ(init_rmdir("/u/o"), 0);
    }
    // Only directories are opaque.
    set("/u/file", OVL_XATTR_OPAQUE, "y");
    path f = at("/u/file");
    EXPECT_FALSE(ovl_path_check_dir_xattr(&ofs, &f, OVL_XATTR_OPAQUE));
}

TEST_F(OverlayXattrs, RedirectValues)
{
    // An absolute redirect needs a name after every slash, which rules out "/", "//a", "/a//b" and
    // "/a/". A relative one is a single name, so "a/b" is refused while "b" passes.
    struct {
        const char* value;
        int err;  // 0: read back unchanged
    } cases[] = {
        {"/a/b", 0}, {"b", 0}, {"/a", 0}, {"/", -EINVAL}, {"//a", -EINVAL}, {"/a//b", -EINVAL},
        {"/a/", -EINVAL}, {"a/b", -EINVAL}, {"", -EINVAL},
    };
    for (auto& c : cases) {
        set("/u/dir", OVL_XATTR_REDIRECT, c.value);
        libtest::log_capture log;
        path p = at("/u/dir");
        // The last argument asks for 16 spare bytes after the value. For "/a/b", four characters
        // long, the loop below checks r[4] to r[20]: the terminator and the 16 spare bytes.
        char* r = ovl_get_redirect_xattr(&ofs, &p, 16);
        if (c.err) {
            EXPECT_EQ(r, ERR_PTR(c.err)) << c.value;
            EXPECT_NE(log.text().find("overlayfs: invalid redirect ("), std::string::npos) << c.value;
            continue;
        }
        ASSERT_FALSE(IS_ERR_OR_NULL(r)) << c.value;
        EXPECT_STREQ(r, c.value);
        // The spare room is zeroed, so the caller can append after it.
        for (size_t i = std::strlen(c.value); i < std::strlen(c.value) + 17; i++)
            EXPECT_EQ(r[i], 0);
        kfree(r);
    }
    path none = at("/u/file");
    // No redirect at all is null, not an error, so callers can tell it from an invalid one.
    EXPECT_EQ(ovl_get_redirect_xattr(&ofs, &none, 0), nullptr);
}

TEST_F(OverlayXattrs, MetacopyRecords)
{
    // A record starts with version, length, flags and digest algorithm, one byte each, with the
    // digest after them. The length byte must equal the stored size: five bytes saying four fail,
    // five saying five pass. An empty value counts as the minimal record of 4 bytes.
    struct {
        const char* what;
        std::vector<u8> value;
        int with_record;     // result when the record is read
        int size_only;       // result when only the size is asked
        const char* message;
    } cases[] = {
        {"empty", {}, 4, 4, nullptr},
        {"two bytes", {0, 2}, -EIO, -EIO, "overlayfs: metacopy file 'file' has too small xattr"},
        {"four bytes", {0, 4, 0, 0}, 4, 4, nullptr},
        {"five bytes saying four", {0, 4, 0, 0, 9}, -EIO, 5, "overlayfs: metacopy file 'file' has invalid xattr size"},
        {"five bytes with a digest", {0, 5, 0, 1, 9}, 5, 5, nullptr},
        {"version 1", {1, 4, 0, 0}, -EIO, 4, "overlayfs: metacopy file 'file' has unsupported version"},
    };
    for (auto& c : cases) {
        set("/u/file", OVL_XATTR_METACOPY, c.value.data(), c.value.size());
        path p = at("/u/file");
        libtest::log_capture log;
        ovl_metacopy mc = {};
        // A value no row contains, so that the check of mc.len proves the call filled the record
        // in.
        mc.len = 0xee;
        EXPECT_EQ(ovl_check_metacopy_xattr(&ofs, &p, &mc), c.with_record) << c.what;
        if (c.value.empty()) {
            EXPECT_EQ(mc.version, 0);
            EXPECT_EQ(mc.len, 4);
            EXPECT_EQ(mc.digest_algo, 0);
        }
        // Without a record to fill, only the size is looked at: a wrong version or length byte
        // goes unnoticed, but a value below four bytes is still refused.
        EXPECT_EQ(ovl_check_metacopy_xattr(&ofs, &p, nullptr), c.size_only) << c.what;
        if (c.message) {
            EXPECT_NE(log.text().find(c.message), std::string::npos) << c.what << "\n" << log.text();
        }
    }
    // Neither a file without the attribute nor a directory is metadata-only.
    set("/u/dir", OVL_XATTR_METACOPY, "");
    path d = at("/u/dir");
    // 0 means not metadata-only. A present record gives at least 4, even when it is stored empty.
    EXPECT_EQ(ovl_check_metacopy_xattr(&ofs, &d, nullptr), 0);
    make_file("/u/plain");
    path plain = at("/u/plain");
    EXPECT_EQ(ovl_check_metacopy_xattr(&ofs, &plain, nullptr), 0);
}

TEST_F(OverlayXattrs, MetacopyWithoutDigestIsStoredEmpty)
{
    make_file("/u/m");
    dentry* d = at("/u/m").dentry;
    ASSERT_EQ(ovl_set_metacopy_xattr(&ofs, d, &OVL_METACOPY_INIT), 0);
    // The result 0 also shows that the attribute exists, since a missing one would be negative.
    EXPECT_EQ(size_of("/u/m", OVL_XATTR_METACOPY), 0);
    // The length 7 is the four header bytes plus three digest bytes. Because of the digest the
    // record is stored in full, replacing the empty one.
    ovl_metacopy digest = {0, 7, 0, 1, {1, 2, 3}};
    ASSERT_EQ(ovl_set_metacopy_xattr(&ofs, d, &digest), 0);
    EXPECT_EQ(size_of("/u/m", OVL_XATTR_METACOPY), 7);
    path p = at("/u/m");
    ovl_metacopy back = {};
    EXPECT_EQ(ovl_check_metacopy_xattr(&ofs, &p, &back), 7);
    EXPECT_EQ(back.digest[2], 3);
}

TEST_F(OverlayXattrs, AnUpperWithoutAttributesSwitchesTheMountToNoxattr)
{
    init_ramfs_fs();
    ASSERT_EQ(init_mkdir("/r", 0755), 0);
    ASSERT_EQ(mount_at("none", "/r", "ramfs", 0), 0);
    ASSERT_EQ(init_mkdir("/r/d", 0755), 0);
    path rd = at("/r/d");
    // The record's upper now is the ramfs mount, so the guarded writes below go through it. The
    // reference in held keeps that mount usable.
    upper.mnt = rd.mnt;
    {
        libtest::log_capture log;
        // The last argument is the caller's choice of result when attributes are unsupported:
        // -EPERM here, and 0 below for a write the caller can do without.
        EXPECT_EQ(ovl_check_setxattr(&ofs, rd.dentry, OVL_XATTR_OPAQUE, "y", 1, -EPERM), -EPERM);
        EXPECT_TRUE(ofs.noxattr);
        EXPECT_NE(log.text().find("overlayfs: cannot set trusted.overlay.opaque xattr on upper"), std::string::npos)
            << log.text();
    }
    {
        // Later guarded writes are skipped quietly.
        libtest::log_capture log;
        EXPECT_EQ(ovl_check_setxattr(&ofs, rd.dentry, OVL_XATTR_IMPURE, "y", 1, 0), 0);
        EXPECT_EQ(log.text().find("overlayfs:"), std::string::npos);
    }
    // Reading on such an upper is a plain "absent".
    EXPECT_EQ(ovl_get_fh(&ofs, rd.dentry, OVL_XATTR_ORIGIN), nullptr);
    EXPECT_EQ(ovl_get_redirect_xattr(&ofs, &rd, 0), nullptr);
    EXPECT_FALSE(ovl_path_check_dir_xattr(&ofs, &rd, OVL_XATTR_OPAQUE));
    upper.mnt = root;
}

TEST(OverlayValues, LinkCounts)
{
    // The letter picks the base, U the upper count 1 and L the lower count 3, and the signed
    // number is added: "U+2" gives 1 + 2 = 3 and "L-1" gives 3 - 1 = 2. The sum must be positive,
    // so "U-1", which gives 0, is refused like "L-5". Ten digits are the longest number accepted,
    // and 1 + 2147483646 just reaches the largest int.
    struct {
        const char* value;
        int err;
        unsigned nlink;  // upper link count 1, lower 3
    } cases[] = {
        {"U+2", 0, 3}, {"U+0", 0, 1}, {"L-1", 0, 2}, {"L+10", 0, 13}, {"X+1", -EINVAL, 0}, {"U2", -EINVAL, 0},
        {"L-5", -EINVAL, 0}, {"U-1", -EINVAL, 0}, {"U+", -EINVAL, 0}, {"U+1a", -EINVAL, 0},
        {"U+0000000001", 0, 2}, {"U+00000000001", -EINVAL, 0}, {"U+2147483646", 0, 2147483647u},
        {"U+2147483648", -EINVAL, 0},
    };
    for (auto& c : cases) {
        unsigned n = 0;
        EXPECT_EQ(ovl_parse_nlink(c.value, std::strlen(c.value), 1, 3, &n), c.err) << c.value;
        // The count is compared only on success; a refused value makes no promise about n.
        if (!c.err) {
            EXPECT_EQ(n, c.nlink) << c.value;
        }
    }
}

TEST(OverlayValues, ProtectionFlags)
{
    // Flags are added to those already set. On an error nothing changes: "ax" leaves 0 even though
    // its 'a' alone would be valid, and an empty value is an error, not an empty set of flags.
    struct {
        const char* value;
        unsigned before;
        int err;
        unsigned after;
    } cases[] = {
        {"a", 0, 0, S_APPEND},
        {"i", 0, 0, S_IMMUTABLE},
        {"ai", 0, 0, S_APPEND | S_IMMUTABLE},
        {"i", S_APPEND, 0, S_APPEND | S_IMMUTABLE},
        {"", S_APPEND, -EINVAL, S_APPEND},
        {"ax", 0, -EINVAL, 0},
    };
    for (auto& c : cases) {
        unsigned f = c.before;
        EXPECT_EQ(ovl_protattr_flags(c.value, std::strlen(c.value), &f), c.err) << c.value;
        EXPECT_EQ(f, c.after) << c.value;
    }
}

}  // namespace
