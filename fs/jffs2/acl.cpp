// POSIX ACLs, stored as extended attributes of their own name spaces under
// an empty name in a compact encoding: a version word, then per entry the
// tag and permissions, with a 32-bit ID only for named users and groups.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs_struct.h>
#include <orvek/posix_acl.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "jffs2_vfs.h"

namespace orvek {

namespace {

// Translates between posix_acl objects and their encoded form, and moves that form through the
// extended attribute calls. Reading asks for the size, fetches the value and decodes it; setting
// encodes the ACL, writes it and refreshes the inode's cached copy. A new inode takes two steps:
// jffs2_init_acl_pre works out the inherited ACLs and leaves them in the inode's cache, and
// jffs2_init_acl_post later writes them from there.
constexpr u32 JFFS2_ACL_VERSION = 0x0001;

struct jffs2_acl_header {
    jint32_t a_version;
};
struct jffs2_acl_entry {
    jint16_t e_tag;
    jint16_t e_perm;
    jint32_t e_id;
};
// Has the same leading fields as jffs2_acl_entry, so a reader can take the tag from the short form
// first and then decide whether an ID follows.
struct jffs2_acl_entry_short {
    jint16_t e_tag;
    jint16_t e_perm;
};
// The structures are copied to and from the stored bytes as they are, so their sizes are part of
// the format.
static_assert(sizeof(jffs2_acl_header) == 4 && sizeof(jffs2_acl_entry) == 8 && sizeof(jffs2_acl_entry_short) == 4);

// The encoded size of an ACL of `count` entries: beyond four, every
// further entry is a named one with an ID.
size_t jffs2_acl_size(unsigned count)
{
    // Six entries give 4 + 4 * 4 + 2 * 8 = 36 bytes. This matches the bytes written only if
    // exactly the entries beyond four are named ones.
    if (count <= 4)
        return sizeof(jffs2_acl_header) + count * sizeof(jffs2_acl_entry_short);
    return sizeof(jffs2_acl_header) + 4 * sizeof(jffs2_acl_entry_short) + (count - 4) * sizeof(jffs2_acl_entry);
}

// The number of entries an encoded size stands for, or -1.
int jffs2_acl_count(size_t size)
{
    // The caller must have checked that size covers the header, or the subtraction wraps.
    size_t body = size - sizeof(jffs2_acl_header);
    if (body < 4 * sizeof(jffs2_acl_entry_short)) {
        if (body % sizeof(jffs2_acl_entry_short))
            return -1;
        return int(body / sizeof(jffs2_acl_entry_short));
    }
    // The inverse of jffs2_acl_size: 36 bytes leave a body of 32, then 16 after the four short
    // entries, so 16 / 8 + 4 = 6. A remainder means no whole number of entries fits.
    body -= 4 * sizeof(jffs2_acl_entry_short);
    if (body % sizeof(jffs2_acl_entry))
        return -1;
    return int(body / sizeof(jffs2_acl_entry) + 4);
}

bool has_id(int tag) { return tag == ACL_USER || tag == ACL_GROUP; }
bool known_tag(int tag)
{
    return tag == ACL_USER_OBJ || tag == ACL_GROUP_OBJ || tag == ACL_MASK || tag == ACL_OTHER || has_id(tag);
}

posix_acl* jffs2_acl_from_medium(const void* value, size_t size)
{
    // No value and a value with only a header both give a null ACL; malformed input gives an error
    // pointer.
    if (!value)
        return nullptr;
    if (size < sizeof(jffs2_acl_header))
        return ERR_PTR<posix_acl>(-EINVAL);
    const u8* p = static_cast<const u8*>(value);
    const u8* end = p + size;
    jffs2_acl_header hdr;
    memcpy(&hdr, p, sizeof(hdr));
    u32 ver = je32_to_cpu(hdr.a_version);
    if (ver != JFFS2_ACL_VERSION) {
        JFFS2_WARNING("Invalid ACL version. (=%u)\n", ver);
        return ERR_PTR<posix_acl>(-EINVAL);
    }
    p += sizeof(hdr);
    // The count is derived from the size alone and only sets the allocation; the loop still checks
    // each entry against end, since the tags decide the real lengths.
    int count = jffs2_acl_count(size);
    if (count < 0)
        return ERR_PTR<posix_acl>(-EINVAL);
    if (count == 0)
        return nullptr;
    posix_acl* acl = posix_acl_alloc(count, GFP_KERNEL);
    if (!acl)
        return ERR_PTR<posix_acl>(-ENOMEM);
    for (int i = 0; i < count; i++) {
        if (p + sizeof(jffs2_acl_entry_short) > end)
            goto fail;
        jffs2_acl_entry_short e;
        memcpy(&e, p, sizeof(e));
        int tag = je16_to_cpu(e.e_tag);
        if (!known_tag(tag))
            goto fail;
        acl->a_entries[i].e_tag = short(tag);
        acl->a_entries[i].e_perm = je16_to_cpu(e.e_perm);
        // Stays in place for entries without an ID and is replaced below for named users and
        // groups.
        acl->a_entries[i].e_id = ACL_UNDEFINED_ID;
        if (has_id(tag)) {
            // The first check covered only the short form, so the longer one needs its own before
            // the full copy.
            if (p + sizeof(jffs2_acl_entry) > end)
                goto fail;
            jffs2_acl_entry full;
            memcpy(&full, p, sizeof(full));
            acl->a_entries[i].e_id = je32_to_cpu(full.e_id);
            p += sizeof(jffs2_acl_entry);
        } else {
            p += sizeof(jffs2_acl_entry_short);
        }
    }
    // Bytes left over mean that the tags disagree with the count taken from the size.
    if (p != end)
        goto fail;
    return acl;
fail:
    posix_acl_release(acl);
    return ERR_PTR<posix_acl>(-EINVAL);
}

// The encoding of `acl` in a new buffer; its length in *size.
u8* jffs2_acl_to_medium(const posix_acl* acl, size_t* size)
{
    // Sized as if every entry had an ID, which is enough for any mix of tags.
    u8* buf = static_cast<u8*>(kmalloc(sizeof(jffs2_acl_header) + acl->a_count * sizeof(jffs2_acl_entry), GFP_KERNEL));
    if (!buf)
        return ERR_PTR<u8>(-ENOMEM);
    jffs2_acl_header hdr{cpu_to_je32(JFFS2_ACL_VERSION)};
    memcpy(buf, &hdr, sizeof(hdr));
    u8* p = buf + sizeof(hdr);
    for (unsigned i = 0; i < acl->a_count; i++) {
        const posix_acl_entry& a = acl->a_entries[i];
        if (!known_tag(a.e_tag)) {
            kfree(buf);
            return ERR_PTR<u8>(-EINVAL);
        }
        jffs2_acl_entry e{cpu_to_je16(u16(a.e_tag)), cpu_to_je16(a.e_perm), cpu_to_je32(a.e_id)};
        // Copying only the first four bytes of the full entry yields the short form.
        size_t n = has_id(a.e_tag) ? sizeof(jffs2_acl_entry) : sizeof(jffs2_acl_entry_short);
        memcpy(p, &e, n);
        p += n;
    }
    *size = jffs2_acl_size(acl->a_count);
    return buf;
}

int __jffs2_set_acl(inode* inode, int xprefix, posix_acl* acl)
{
    u8* value = nullptr;
    size_t size = 0;
    if (acl) {
        value = jffs2_acl_to_medium(acl, &size);
        if (IS_ERR(value))
            return int(PTR_ERR(value));
    }
    // A null ACL leaves value null and size 0, which asks for the attribute to be removed.
    int rc = do_jffs2_setxattr(inode, xprefix, "", reinterpret_cast<const char*>(value), size, 0);
    if (!value && rc == -ENODATA)
        rc = 0;  // nothing to remove
    kfree(value);
    return rc;
}

}  // namespace

posix_acl* jffs2_get_acl(inode* inode, int type, bool rcu)
{
    // Reading the attribute may sleep, which an RCU walk must not do; -ECHILD makes the caller
    // retry outside it.
    if (rcu)
        return ERR_PTR<posix_acl>(-ECHILD);
    int xprefix = 0;
    switch (type) {
    case ACL_TYPE_ACCESS: xprefix = JFFS2_XPREFIX_ACL_ACCESS; break;
    case ACL_TYPE_DEFAULT: xprefix = JFFS2_XPREFIX_ACL_DEFAULT; break;
    default: BUG();
    }
    char* value = nullptr;
    // The first call, without a buffer, only gets the length. The second call's result replaces
    // rc, so a failure there is handled below like one here.
    int rc = do_jffs2_getxattr(inode, xprefix, "", nullptr, 0);
    if (rc > 0) {
        value = static_cast<char*>(kmalloc(size_t(rc), GFP_KERNEL));
        if (!value)
            return ERR_PTR<posix_acl>(-ENOMEM);
        rc = do_jffs2_getxattr(inode, xprefix, "", value, size_t(rc));
    }
    posix_acl* acl;
    if (rc > 0)
        acl = jffs2_acl_from_medium(value, size_t(rc));
    else if (rc == 0 || rc == -ENODATA || rc == -ENOSYS)
        acl = nullptr;
    else
        acl = ERR_PTR<posix_acl>(rc);
    // The decoded ACL holds its own copy of the entries, so the buffer can go; it is null if
    // nothing was fetched.
    kfree(value);
    return acl;
}

int jffs2_set_acl(mnt_idmap* idmap, dentry* dentry, posix_acl* acl, int type)
{
    inode* inode = d_inode(dentry);
    int rc;
    switch (type) {
    case ACL_TYPE_ACCESS:
        if (acl) {
            // An access ACL also determines the permission bits. posix_acl_update_mode works on a
            // copy of the mode and may set acl to null when the mode alone expresses it, in which
            // case the stored attribute is removed below.
            umode_t mode = inode->i_mode;
            rc = posix_acl_update_mode(idmap, inode, &mode, &acl);
            if (rc)
                return rc;
            // The mode is written before the attribute, so if this fails the stored ACL is
            // unchanged.
            if (inode->i_mode != mode) {
                iattr attr{};
                attr.ia_valid = ATTR_MODE | ATTR_CTIME;
                attr.ia_mode = mode;
                attr.ia_ctime = current_time(inode);
                rc = jffs2_do_setattr(inode, &attr);
                if (rc < 0)
                    return rc;
            }
        }
        rc = __jffs2_set_acl(inode, JFFS2_XPREFIX_ACL_ACCESS, acl);
        break;
    case ACL_TYPE_DEFAULT:
        // Only directories pass on a default ACL; removing one from another kind of inode succeeds
        // with nothing to do.
        if (!S_ISDIR(inode->i_mode))
            return acl ? -EACCES : 0;
        rc = __jffs2_set_acl(inode, JFFS2_XPREFIX_ACL_DEFAULT, acl);
        break;
    default:
        return -EINVAL;
    }
    // The cache changes only after the write succeeded, so it does not show an ACL that was not
    // stored.
    if (!rc)
        set_cached_acl(inode, type, acl);
    return rc;
}

int jffs2_init_acl_pre(inode* dir_i, inode* inode, umode_t* i_mode)
{
    // Null means known to have no ACL, unlike the uncached marker, so later lookups need not read
    // the attributes.
    inode->i_default_acl = nullptr;
    inode->i_acl = nullptr;
    posix_acl *default_acl = nullptr, *acl = nullptr;
    int rc = posix_acl_create(dir_i, i_mode, &default_acl, &acl);
    if (rc)
        return rc;
    // The cache takes its own reference, so the one from posix_acl_create is dropped here.
    if (default_acl) {
        set_cached_acl(inode, ACL_TYPE_DEFAULT, default_acl);
        posix_acl_release(default_acl);
    }
    if (acl) {
        set_cached_acl(inode, ACL_TYPE_ACCESS, acl);
        posix_acl_release(acl);
    }
    return 0;
}

int jffs2_init_acl_post(inode* inode)
{
    // Writes what jffs2_init_acl_pre cached. The pointer may also be a marker for an uncached ACL,
    // which must not be used as an object.
    if (inode->i_default_acl && !is_uncached_acl(inode->i_default_acl)) {
        int rc = __jffs2_set_acl(inode, JFFS2_XPREFIX_ACL_DEFAULT, inode->i_default_acl);
        if (rc)
            return rc;
    }
    if (inode->i_acl && !is_uncached_acl(inode->i_acl)) {
        int rc = __jffs2_set_acl(inode, JFFS2_XPREFIX_ACL_ACCESS, inode->i_acl);
        if (rc)
            return rc;
    }
    return 0;
}

}  // namespace orvek
