// TODO(interim): the id-map and group queries of the file-system layer over
// one range per map, until id maps and supplementary groups exist.
#include <orvek/cred.h>

namespace orvek {

namespace {

u32 map_down(const uid_gid_extent& e, u32 id)
{
    if (e.count && id >= e.first && id - e.first < e.count)
        return e.lower_first + (id - e.first);
    return u32(-1);
}

u32 map_up(const uid_gid_extent& e, u32 kid)
{
    if (e.count && kid >= e.lower_first && kid - e.lower_first < e.count)
        return e.first + (kid - e.lower_first);
    return u32(-1);
}

}  // namespace

kuid_t make_kuid(user_namespace* ns, u32 uid) { return map_down(ns->uid_map, uid); }
kgid_t make_kgid(user_namespace* ns, u32 gid) { return map_down(ns->gid_map, gid); }
u32 from_kuid(user_namespace* ns, kuid_t uid) { return map_up(ns->uid_map, uid); }
u32 from_kgid(user_namespace* ns, kgid_t gid) { return map_up(ns->gid_map, gid); }

int in_group_p(kgid_t gid)
{
    const cred* c = current_cred();
    if (gid == c->fsgid)
        return 1;
    if (const group_info* gi = c->group_info)
        for (int i = 0; i < gi->ngroups; ++i)
            if (gi->gid[i] == gid)
                return 1;
    return 0;
}

}  // namespace orvek
