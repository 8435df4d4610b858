// Map ids and information: the id walk, opening a map by id with an access
// mode, the 88-byte information record and the walk helper of iterators;
// and the task descriptor query.
#include <orvek/bpf.h>
#include <orvek/capability.h>
#include <orvek/errno.h>

#include "bpf_support.h"
#include "test_map.h"

namespace bpf_ids_tests {
namespace {

using namespace bpf_test;

// Kept apart from UBASE, where the attribute record lies, so that writing the information does not
// overwrite the request.
constexpr unsigned long UINFO = UBASE + 0x1000;

// The answer comes back inside the attribute record, so the record is read again from user memory
// after the call. *next is overwritten even when the call fails, and means something only after a
// return of 0.
long next_id(int cmd, orvek::u32 start, orvek::u32* next)
{
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.get_id.start_id = start;
    long r = bpf(cmd, a);
    bpf_attr back;
    get_bytes(UBASE, &back, sizeof(back));
    *next = back.get_id.next_id;
    return r;
}

// On success the caller owns the new descriptor and has to close it.
long fd_by_id(orvek::u32 id, orvek::u32 open_flags = 0)
{
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.get_id.map_id = id;
    a.get_id.open_flags = open_flags;
    return bpf(orvek::BPF_MAP_GET_FD_BY_ID, a);
}

long info(long fd, orvek::u32 info_len, orvek::u32* len_out = nullptr)
{
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.info.bpf_fd = unsigned(fd);
    a.info.info_len = info_len;
    a.info.info = UINFO;
    long r = bpf(orvek::BPF_OBJ_GET_INFO_BY_FD, a);
    // The call writes the length it used back into the record; callers that test just the return
    // value pass no len_out.
    if (len_out) {
        bpf_attr back;
        get_bytes(UBASE, &back, sizeof(back));
        *len_out = back.info.info_len;
    }
    return r;
}

TEST_F(Maps, TheIdWalkFindsEveryMapInOrder)
{
    long fds[3];
    orvek::u32 ids[3];
    for (int i = 0; i < 3; i++) {
        fds[i] = create(array_attr());
        ASSERT_GE(fds[i], 0);
        ids[i] = map_of(int(fds[i]))->id;
    }
    orvek::u32 next = 0;
    // The walk looks for ids above the start, so starting one below the first id must find that id
    // itself.
    ASSERT_EQ(next_id(orvek::BPF_MAP_GET_NEXT_ID, ids[0] - 1, &next), 0);
    EXPECT_EQ(next, ids[0]);
    ASSERT_EQ(next_id(orvek::BPF_MAP_GET_NEXT_ID, ids[0], &next), 0);
    EXPECT_EQ(next, ids[1]);
    close_fd(int(fds[1]));
    wq_boot::run_queued_work();
    ASSERT_EQ(next_id(orvek::BPF_MAP_GET_NEXT_ID, ids[0], &next), 0);
    EXPECT_EQ(next, ids[2]) << "a closed map's id is gone at once";
    EXPECT_EQ(next_id(orvek::BPF_MAP_GET_NEXT_ID, ids[2], &next), -ENOENT) << "past the largest used id";
    // A start of INT_MAX or more is an invalid argument, unlike a valid start with nothing after
    // it, which gives -ENOENT.
    EXPECT_EQ(next_id(orvek::BPF_MAP_GET_NEXT_ID, 2147483647u, &next), -EINVAL);
    EXPECT_EQ(next_id(orvek::BPF_MAP_GET_NEXT_ID, 0xffffffffu, &next), -EINVAL);
    {
        // Even these two capabilities together do not permit the id walk. The block limits the
        // reduced set to this one check.
        with_caps c({orvek::CAP_BPF, orvek::CAP_NET_ADMIN});
        EXPECT_EQ(next_id(orvek::BPF_MAP_GET_NEXT_ID, 0, &next), -EPERM);
    }
    // The iterators' walk: a new reference, the id moved to the map found.
    orvek::u32 id = ids[0] + 1;
    // Unlike the command above, this lookup accepts the start id itself. It starts just past the
    // first map and has to skip the closed one to reach ids[2].
    bpf_map* map = orvek::bpf_map_get_curr_or_next(&id);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(id, ids[2]);
    // One reference is the descriptor's, the other was taken by the walk.
    EXPECT_EQ(orvek::atomic64_read(&map->refcnt), 2);
    EXPECT_EQ(orvek::atomic64_read(&map->usercnt), 1) << "no user reference";
    // Gives back the walk's reference; without this the map would outlive its descriptor.
    orvek::bpf_map_put(map);
    id = ids[2] + 1;
    EXPECT_EQ(orvek::bpf_map_get_curr_or_next(&id), nullptr);
}

TEST_F(Maps, OpeningByIdGivesANewDescriptorWithItsOwnMode)
{
    long fd = create(array_attr(orvek::BPF_MAP_TYPE_HASH));
    ASSERT_GE(fd, 0);
    orvek::u32 id = map_of(int(fd))->id;
    long ro = fd_by_id(id, orvek::BPF_F_RDONLY);
    ASSERT_GE(ro, 0);
    open_fds.push_back(int(ro));
    EXPECT_EQ(map_of(int(ro)), map_of(int(fd)));
    // The first word is the 4-byte key 1 and the other two are the 8-byte value 0, which is why
    // the value pointer below is UINFO + 4.
    const orvek::u32 key_value[3] = {1, 0, 0};
    put_bytes(UINFO, key_value, sizeof(key_value));
    bpf_attr u;
    std::memset(&u, 0, sizeof(u));
    u.map_elem.map_fd = unsigned(ro);
    u.map_elem.key = UINFO;
    u.map_elem.value = UINFO + 4;
    EXPECT_EQ(bpf(orvek::BPF_MAP_UPDATE_ELEM, u), -EPERM) << "read-only by its open flags";
    // The same request through the first descriptor works, which shows that the refusal belongs to
    // the descriptor and not to the shared map.
    u.map_elem.map_fd = unsigned(fd);
    EXPECT_EQ(bpf(orvek::BPF_MAP_UPDATE_ELEM, u), 0);

    // The new descriptor holds a user reference: the map outlives the first.
    close_fd(int(fd));
    wq_boot::run_queued_work();
    EXPECT_EQ(counts.release_uref, 0);
    EXPECT_EQ(counts.free, 0);
    close_fd(int(ro));
    wq_boot::run_queued_work();
    EXPECT_EQ(counts.release_uref, 1);
    EXPECT_EQ(counts.free, 1);
    EXPECT_EQ(fd_by_id(id), -ENOENT) << "the id went with the map";
    // Id 0 names no map and fails like an id that is gone, not as an invalid argument.
    EXPECT_EQ(fd_by_id(0), -ENOENT);
}

TEST_F(Maps, TheInformationRecordHoldsTheMapsFields)
{
    bpf_attr a = array_attr(orvek::BPF_MAP_TYPE_BLOOM_FILTER);
    a.map_create.map_flags = orvek::BPF_F_RDONLY_PROG | orvek::BPF_F_WRONLY;
    // Wider than 32 bits, so a record that cut the field short would be noticed.
    a.map_create.map_extra = 0x100000005ull;
    a.map_create.max_entries = 9;
    std::strcpy(a.map_create.map_name, "seen.v4");
    long fd = create(a);
    ASSERT_GE(fd, 0);
    // Filling the buffer with a nonzero byte proves that the fields expected to be 0 further down
    // were really written.
    std::vector<unsigned char> junk(200, 0xa5);
    put_bytes(UINFO, junk.data(), junk.size());
    // The call below passes 100 bytes for an 88-byte record, so bytes 88 to 99 must be zero for it
    // to succeed.
    std::vector<unsigned char> zero(100, 0);
    put_bytes(UINFO + 88, zero.data(), zero.size());
    orvek::u32 len = 0;
    {
        with_caps none({});
        ASSERT_EQ(info(fd, 100, &len), 0) << "one's own descriptor needs no capability";
    }
    // The returned length is the size of the record, not the 100 bytes offered.
    EXPECT_EQ(len, 88u);
    orvek::bpf_map_info mi;
    get_bytes(UINFO, &mi, sizeof(mi));
    EXPECT_EQ(mi.type, 30u);
    EXPECT_EQ(mi.id, map_of(int(fd))->id);
    EXPECT_EQ(mi.key_size, 4u);
    EXPECT_EQ(mi.value_size, 8u);
    EXPECT_EQ(mi.max_entries, 9u);
    EXPECT_EQ(mi.map_flags, unsigned(orvek::BPF_F_RDONLY_PROG)) << "without the access flags";
    EXPECT_STREQ(mi.name, "seen.v4");
    EXPECT_EQ(mi.ifindex, 0u);
    EXPECT_EQ(mi.netns_dev, 0u);
    EXPECT_EQ(mi.btf_id, 0u);
    EXPECT_EQ(mi.pad0, 0u);
    EXPECT_EQ(mi.map_extra, 0x100000005ull);

    put_bytes(UINFO, junk.data(), junk.size());
    ASSERT_EQ(info(fd, 16, &len), 0);
    EXPECT_EQ(len, 16u) << "a shorter buffer gets as much as it holds";
    unsigned char back[20];
    get_bytes(UINFO, back, sizeof(back));
    // Byte 8 is the low byte of key_size, the third 32-bit field. Byte 16 begins max_entries, the
    // first field that no longer fits.
    EXPECT_EQ(back[8], 4) << "key_size written";
    EXPECT_EQ(back[16], 0xa5) << "nothing past 16 bytes";

    // This puts 0xa5 back into bytes 88 to 99, so the length of 100 that was accepted earlier is
    // now refused.
    put_bytes(UINFO, junk.data(), junk.size());
    EXPECT_EQ(info(fd, 100), -E2BIG) << "bytes past the record must be zero";
    EXPECT_EQ(info(fd, 4097), -E2BIG);
    // A bad descriptor gives -EBADFD here, whereas the task query in the next test gives -EBADF.
    EXPECT_EQ(info(1000, 88), -EBADFD);
}

TEST_F(Maps, TheTaskDescriptorQueryFindsTheFileButReportsNothing)
{
    long fd = create(array_attr());
    ASSERT_GE(fd, 0);
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.task_fd_query.pid = 1;
    a.task_fd_query.fd = unsigned(fd);
    // Both the task and the descriptor exist, so the call gets as far as finding that a map file
    // has nothing to report.
    EXPECT_EQ(bpf(orvek::BPF_TASK_FD_QUERY, a), -orvek::ENOTSUPP);
    a.task_fd_query.fd = 1000;
    EXPECT_EQ(bpf(orvek::BPF_TASK_FD_QUERY, a), -EBADF);
    // The wrong values pile up on purpose to show the order of the checks: with fd 1000 still set,
    // the unknown pid is what gets reported, and in the last call the flags win over both.
    a.task_fd_query.pid = 30000;
    EXPECT_EQ(bpf(orvek::BPF_TASK_FD_QUERY, a), -ENOENT);
    a.task_fd_query.flags = 1;
    EXPECT_EQ(bpf(orvek::BPF_TASK_FD_QUERY, a), -EINVAL);
}

}  // namespace
}  // namespace bpf_ids_tests
