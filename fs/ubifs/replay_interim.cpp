// The least of the journal replay the name entries of the tree node cache
// need, standing in until replay exists.
#include <orvek/errno.h>
#include <orvek/string.h>

#include "ubifs.h"

namespace orvek {

// TODO(interim): the checks of an entry node that replay makes of every
// entry it meets; the leaf-node cache checks each entry it caches with them.
int ubifs_validate_entry(ubifs_info* c, const ubifs_dent_node* dent)
{
    ubifs_key key;
    key_read(c, dent->key, &key);
    int key_t = key_type(&key);
    int nlen = le16_to_cpu(dent->nlen);
    if (int(le32_to_cpu(dent->ch.len)) != nlen + UBIFS_DENT_NODE_SZ + 1 || dent->type >= UBIFS_ITYPES_CNT ||
        nlen > UBIFS_MAX_NLEN || dent->name[nlen] != 0 ||
        (key_t == UBIFS_XENT_KEY && strnlen(reinterpret_cast<const char*>(dent->name), size_t(nlen)) != size_t(nlen)) ||
        le64_to_cpu(dent->inum) > 0xFFFFFFFFull) {
        ubifs_err(c, "bad %s node", key_t == UBIFS_DENT_KEY ? "directory entry" : "extended attribute entry");
        return -EINVAL;
    }
    if (key_t != UBIFS_DENT_KEY && key_t != UBIFS_XENT_KEY) {
        ubifs_err(c, "bad key type %d", key_t);
        return -EINVAL;
    }
    return 0;
}

}  // namespace orvek
