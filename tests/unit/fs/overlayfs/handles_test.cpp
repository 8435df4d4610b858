// Overlay handles of real objects on tmpfs (its own encoder) and ramfs (no
// export operations): the encoded form, verifying and storing the handle an
// upper object records, decoding on a layer with its privilege, uuid and
// staleness rules, index names of origins, and the persistent overlay uuid.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/capability_abi.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/exportfs.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/ramfs.h>
#include <orvek/uuid.h>
#include <orvek/xattr.h>

#include "lib/test_support.h"
#include "ovl_fixture.h"
#include "support/as_caller.h"

namespace {

using namespace orvek;

// Calls the overlay's handle functions directly on real tmpfs objects, without mounting an
// overlay. The fixture fills in one ovl_fs with a single layer, the root mount; tests change its
// uuid mode in place, so later calls in the same test see the last mode set. Expected bytes mostly
// come from encoding the same inode again and comparing with what was stored or returned. Handles
// from the encoder are freed with kfree, decoded dentries are released with dput, and dentries
// from at() are borrowed.
class OverlayHandles : public ovltest::OverlayNamespace {
protected:
    ovl_fs ofs{};
    ovl_layer upper{};

    void SetUp() override
    {
        OverlayNamespace::SetUp();
        upper.mnt = root;
        // ofs keeps a pointer to the fixture's own layer, so upper must stay in place as long as
        // ofs is used.
        ofs.layers = &upper;
        ofs.numlayer = 1;
        ofs.config.uuid = OVL_UUID_AUTO;
        make_file("/u/file");
        make_file("/u/other");
        ASSERT_EQ(init_mkdir("/u/dir", 0755), 0);
    }
    // The reference from lookup() is dropped before returning, so callers must not dput the
    // result. A failed lookup is recorded without stopping the test, and null goes back to the
    // caller.
    dentry* at(const std::string& name)
    {
        path p = lookup(name);
        EXPECT_NE(p.dentry, nullptr) << name;
        path_put(&p);  // the tmpfs tree keeps its dentries
        return p.dentry;
    }
    // An absent attribute and a failed read both come back as an empty vector, which is how the
    // tests check that nothing was written. Values must fit in 256 bytes.
    std::vector<u8> stored(const std::string& name, ovl_xattr ox)
    {
        std::vector<u8> v(256);
        ssize_t n = vfs_getxattr(&nop_mnt_idmap, at(name), ovl_xattr_name(&ofs, ox), v.data(), v.size());
        v.resize(n > 0 ? size_t(n) : 0);
        return v;
    }
    // Takes fb.len bytes starting at the version byte, so parts of ovl_fh outside fb stay out of
    // comparisons with stored attributes.
    static std::vector<u8> wire_of(const ovl_fh* fh)
    {
        return std::vector<u8>(&fh->fb.version, &fh->fb.version + fh->fb.len);
    }
};

TEST_F(OverlayHandles, EncodedFormWrapsTheRealHandle)
{
    inode* ino = at("/u/file")->d_inode;
    u8 saved[UUID_SIZE];
    std::memcpy(saved, ino->i_sb->s_uuid, UUID_SIZE);
    // A recognisable uuid shows that the encoder copies it from the superblock. This changes the
    // live superblock, hence the saved copy.
    std::memset(ino->i_sb->s_uuid, 0x5a, UUID_SIZE);
    for (bool is_upper : {false, true}) {
        ovl_fh* fh = ovl_encode_real_fh(&ofs, ino, is_upper);
        ASSERT_FALSE(IS_ERR(fh));
        EXPECT_EQ(fh->fb.version, 0);
        EXPECT_EQ(fh->fb.magic, 0xfb);
        // The two values differ by 4, the bit that marks a handle of an upper object.
        EXPECT_EQ(fh->fb.flags, is_upper ? 5 : 1);
        EXPECT_EQ(fh->fb.type, FILEID_INO32_GEN);
        // 21 bytes precede the file id: five single-byte fields and the 16-byte uuid. Three words
        // of 4 bytes follow, 33 in all.
        EXPECT_EQ(fh->fb.len, 21 + 12);  // tmpfs writes three words
        EXPECT_EQ(fh->fb.uuid[0], 0x5a);
        EXPECT_EQ(ovl_check_fb_len(&fh->fb, fh->fb.len), 0);
        u32 word1;
        // The second word of the file id holds the low 32 bits of the inode number.
        std::memcpy(&word1, fh->fb.fid + 4, 4);
        EXPECT_EQ(word1, u32(ino->i_ino));
        kfree(fh);
    }
    ofs.config.uuid = OVL_UUID_OFF;
    ovl_fh* fh = ovl_encode_real_fh(&ofs, ino, false);
    ASSERT_FALSE(IS_ERR(fh));
    // The superblock still holds 0x5a bytes here, so the zeros can come only from the mode.
    // Restoring the uuid earlier would weaken this check.
    EXPECT_EQ(std::vector<u8>(fh->fb.uuid, fh->fb.uuid + 16), std::vector<u8>(16, 0));
    kfree(fh);
    std::memcpy(ino->i_sb->s_uuid, saved, UUID_SIZE);
}

TEST_F(OverlayHandles, VerifyOrStoreTheRecordedHandle)
{
    dentry* d = at("/u/dir");
    // The last argument asks for the handle to be stored if none is recorded. Without it a missing
    // attribute is reported as -ENODATA and stays missing.
    EXPECT_EQ(ovl_verify_set_fh(&ofs, d, OVL_XATTR_ORIGIN, at("/u/file"), false, false), -ENODATA);
    EXPECT_TRUE(stored("/u/dir", OVL_XATTR_ORIGIN).empty());
    ASSERT_EQ(ovl_verify_set_fh(&ofs, d, OVL_XATTR_ORIGIN, at("/u/file"), false, true), 0);
    ovl_fh* fh = ovl_encode_real_fh(&ofs, at("/u/file")->d_inode, false);
    ASSERT_FALSE(IS_ERR(fh));
    EXPECT_EQ(stored("/u/dir", OVL_XATTR_ORIGIN), wire_of(fh));
    kfree(fh);
    EXPECT_EQ(ovl_verify_set_fh(&ofs, d, OVL_XATTR_ORIGIN, at("/u/file"), false, true), 0);
    libtest::log_capture log;
    // Storing fills a gap but does not replace: a different handle already recorded gives -ESTALE
    // even with the set argument true.
    EXPECT_EQ(ovl_verify_set_fh(&ofs, d, OVL_XATTR_ORIGIN, at("/u/other"), false, true), -ESTALE);
    EXPECT_NE(log.text().find("overlayfs: failed to verify origin (u/other, ino="), std::string::npos) << log.text();
    // The upper flag is part of the handle.
    EXPECT_EQ(ovl_verify_set_fh(&ofs, d, OVL_XATTR_ORIGIN, at("/u/file"), true, true), -ESTALE);
}

TEST_F(OverlayHandles, DecodingOnALayer)
{
    ovl_fh* fh = ovl_encode_real_fh(&ofs, at("/u/file")->d_inode, false);
    ASSERT_FALSE(IS_ERR(fh));
    for (bool connected : {false, true}) {
        dentry* d = ovl_decode_real_fh(&ofs, fh, root, connected);
        ASSERT_FALSE(IS_ERR_OR_NULL(d));
        EXPECT_EQ(d, at("/u/file"));
        dput(d);
    }
    {
        // Decoding needs the right to search any directory.
        test_support::as_caller user(1000, 1000, 0);
        // The refusal is null, not an error pointer, so a caller sees no object rather than a
        // failure.
        EXPECT_EQ(ovl_decode_real_fh(&ofs, fh, root, false), nullptr);
    }
    // A handle of another file system (another uuid) is not decoded.
    fh->fb.uuid[3] ^= 1;
    EXPECT_EQ(ovl_decode_real_fh(&ofs, fh, root, false), nullptr);
    fh->fb.uuid[3] ^= 1;
    // With uuid=off handles carry a null uuid, and only those are decoded.
    ofs.config.uuid = OVL_UUID_OFF;
    // The handle still carries the uuid from its encoding under the earlier mode, so it is refused
    // until those bytes are cleared.
    EXPECT_EQ(ovl_decode_real_fh(&ofs, fh, root, false), nullptr);
    std::memset(fh->fb.uuid, 0, UUID_SIZE);
    dentry* d = ovl_decode_real_fh(&ofs, fh, root, false);
    ASSERT_FALSE(IS_ERR_OR_NULL(d));
    dput(d);
    kfree(fh);
}

TEST_F(OverlayHandles, ADeletedObjectIsNoOriginButAStaleUpper)
{
    make_file("/u/gone");
    // Both handles name the same inode and must be encoded while the name still exists. They
    // differ in the upper flag, which alone decides between null and -ESTALE below.
    ovl_fh* lower = ovl_encode_real_fh(&ofs, at("/u/gone")->d_inode, false);
    ovl_fh* upperfh = ovl_encode_real_fh(&ofs, at("/u/gone")->d_inode, true);
    ASSERT_FALSE(IS_ERR(lower));
    ASSERT_FALSE(IS_ERR(upperfh));
    ASSERT_EQ(init_unlink("/u/gone"), 0);
    walkfs::settle();
    EXPECT_EQ(ovl_decode_real_fh(&ofs, lower, root, false), nullptr);
    EXPECT_EQ(ovl_decode_real_fh(&ofs, upperfh, root, false), ERR_PTR(-ESTALE));
    kfree(lower);
    kfree(upperfh);
}

TEST_F(OverlayHandles, AcceptanceOfDecodedDentries)
{
    EXPECT_EQ(ovl_acceptable(root, at("/u/file")), 1);
    EXPECT_EQ(ovl_acceptable(root, at("/u/dir")), 1);
    // A directory outside the layer's subtree is refused.
    path u = lookup("/u");
    // The clone's root is /u, so /u/dir lies below it and /l/a does not.
    vfsmount* sub = clone_private_mount(&u);
    path_put(&u);
    ASSERT_FALSE(IS_ERR(sub));
    EXPECT_EQ(ovl_acceptable(sub, at("/u/dir")), 1);
    EXPECT_EQ(ovl_acceptable(sub, at("/l/a")), 0);
    // /l/f is outside the clone too, but the subtree rule applies to directories, so it is
    // accepted.
    EXPECT_EQ(ovl_acceptable(sub, at("/l/f")), 1);
    kern_unmount(sub);
}

TEST_F(OverlayHandles, IndexNameOfAnOrigin)
{
    char* name = nullptr;
    size_t len = 0;
    ASSERT_EQ(ovl_get_index_name(&ofs, at("/u/file"), &name, &len), 0);
    ovl_fh* fh = ovl_encode_real_fh(&ofs, at("/u/file")->d_inode, false);
    ASSERT_FALSE(IS_ERR(fh));
    std::vector<u8> w = wire_of(fh);
    // Two hex digits per byte: a 33-byte tmpfs handle gives a 66-character name.
    EXPECT_EQ(len, 2 * w.size());
    EXPECT_EQ(std::string(name, len), libtest::hex(w.data(), w.size()));
    kfree(fh);
    kfree(name);
}

TEST_F(OverlayHandles, WhichLayersCanDecode)
{
    // A negative result means the layer can decode handles and has its own encoder; 0 means it
    // cannot decode.
    EXPECT_EQ(ovl_can_decode_fh(root->mnt_sb), -1);
    init_ramfs_fs();
    ASSERT_EQ(init_mkdir("/r", 0755), 0);
    ASSERT_EQ(mount_at("none", "/r", "ramfs", 0), 0);
    EXPECT_EQ(ovl_can_decode_fh(at("/r")->d_sb), 0);
    // The caller changes last, because the directory and mount above need privilege. The same
    // tmpfs that gave -1 now gives 0.
    test_support::as_caller user(1000, 1000, 0);
    EXPECT_EQ(ovl_can_decode_fh(root->mnt_sb), 0);
}

TEST_F(OverlayHandles, PersistentOverlayUuid)
{
    auto sb = std::make_unique<superblock>();
    path up = lookup("/u");
    // A new upper: a new uuid is stored and the mode becomes "on".
    ASSERT_TRUE(ovl_init_uuid_xattr(sb.get(), &ofs, &up));
    EXPECT_EQ(ofs.config.uuid, OVL_UUID_ON);
    std::vector<u8> first(sb->s_uuid, sb->s_uuid + 16);
    EXPECT_NE(first, std::vector<u8>(16, 0));
    EXPECT_EQ(stored("/u", OVL_XATTR_UUID), first);
    // A later mount reads it back.
    auto sb2 = std::make_unique<superblock>();
    // The first call switched the mode to "on", so "auto" is set again to imitate a fresh mount.
    // Reading an existing uuid leaves the mode at "auto".
    ofs.config.uuid = OVL_UUID_AUTO;
    ASSERT_TRUE(ovl_init_uuid_xattr(sb2.get(), &ofs, &up));
    EXPECT_EQ(std::vector<u8>(sb2->s_uuid, sb2->s_uuid + 16), first);
    EXPECT_EQ(ofs.config.uuid, OVL_UUID_AUTO);
    path_put(&up);

    // An upper made before uuids were stored: "null", nothing written.
    ASSERT_EQ(init_mkdir("/u2", 0755), 0);
    // Any overlay attribute like this one marks the directory as used before; without it /u2 would
    // count as new and receive a uuid.
    ASSERT_EQ(vfs_setxattr(&nop_mnt_idmap, at("/u2"), "trusted.overlay.impure", "y", 1, 0), 0);
    path old = lookup("/u2");
    auto sb3 = std::make_unique<superblock>();
    ASSERT_TRUE(ovl_init_uuid_xattr(sb3.get(), &ofs, &old));
    EXPECT_EQ(ofs.config.uuid, OVL_UUID_NULL);
    EXPECT_TRUE(stored("/u2", OVL_XATTR_UUID).empty());
    // With "on" it gets one all the same.
    ofs.config.uuid = OVL_UUID_ON;
    ASSERT_TRUE(ovl_init_uuid_xattr(sb3.get(), &ofs, &old));
    EXPECT_EQ(stored("/u2", OVL_XATTR_UUID).size(), 16u);
    path_put(&old);

    // An upper without attributes falls back to "null" with a warning.
    init_ramfs_fs();
    ASSERT_EQ(init_mkdir("/r", 0755), 0);
    ASSERT_EQ(mount_at("none", "/r", "ramfs", 0), 0);
    path r = lookup("/r");
    auto sb4 = std::make_unique<superblock>();
    // The previous step left the mode at "on"; the fallback is tested from "auto".
    ofs.config.uuid = OVL_UUID_AUTO;
    libtest::log_capture log;
    EXPECT_FALSE(ovl_init_uuid_xattr(sb4.get(), &ofs, &r));
    EXPECT_EQ(ofs.config.uuid, OVL_UUID_NULL);
    // -95 is -EOPNOTSUPP, as ramfs has no extended attributes. The path reads "/" because it is
    // the root of that mount.
    EXPECT_NE(log.text().find("overlayfs: failed to get uuid (/, err=-95); falling back to uuid=null."),
              std::string::npos)
        << log.text();
    path_put(&r);
}

}  // namespace
