// Volume management through the device node's requests: a random sequence
// of creations, removals, resizes, renames and updates against a model, with
// a detach and attach after every step; the edge cases of ids, names,
// alignment, 64-bit sizes and renames; the table of bad request records;
// the volume attributes; and the control node's attach and detach.
#include <map>
#include <random>
#include <set>

#include <orvek/of.h>
#include <orvek/page_alloc.h>
#include <orvek/sysfs.h>

#include "ubi_nodes.h"

namespace {

using namespace orvek;
using namespace ubitest;

// The expected state of one volume, kept in a map keyed by volume id. A test changes it alongside
// each request, and expect_model holds the device to it after a reattach.
struct model_vol {
    int type;
    std::string name;
    int pebs;
    // For a dynamic volume this is kept pebs * LEB long, with 0xff where nothing was written. For
    // a static one it is just the bytes of the last update, so it is empty after creation and does
    // not follow a resize.
    std::vector<u8> data;  // what a read of the node gives
};

class UbiVolumes : public UbiNodes {
protected:
    void SetUp() override
    {
        UbiNodes::SetUp();
        start(nullptr);
    }
    // Finds the attribute by name in the volume's first attribute group, an array ended by a null
    // pointer, and calls its show directly. The text comes back with its newline, so expected
    // values end in "\n". A failing show gives "error" and the code, and an unknown name gives
    // "missing", so neither can pass for a value.
    std::string attr(int vol_id, const char* name)
    {
        ubi_volume* vol = f->vol(vol_id);
        EXPECT_NE(vol, nullptr);
        if (!vol)
            return "";
        for (attribute** a = vol->dev.groups[0]->attrs; *a; a++) {
            if (std::strcmp((*a)->name, name))
                continue;
            // The group lists bare attribute pointers; the show function sits in the
            // device_attribute around each one.
            auto* da = container_of(*a, device_attribute, attr);
            // The show writes into a page of its own, as sysfs hands it.
            unsigned long pg = get_zeroed_page(GFP_KERNEL);
            ssize_t n = da->show(&vol->dev, da, reinterpret_cast<char*>(pg));
            std::string out = n < 0 ? "error " + std::to_string(n) : std::string(reinterpret_cast<char*>(pg), size_t(n));
            free_pages(pg, 0);
            return out;
        }
        return "missing";
    }
    // Reattaches and compares every volume with the model.
    void expect_model(const std::map<int, model_vol>& m, int pebs_total)
    {
        // Detaching first means that the comparison sees what attach reads back from the flash,
        // not what the requests left in memory. The device pointer is fetched only after the
        // attach for the same reason.
        ASSERT_EQ(f->detach(), 0);
        ASSERT_EQ(f->attach(), 0);
        ubi_device* ubi = f->ubi();
        int reserved = 0;
        // Walks every slot of the table, not just the model's ids, so that a volume which should
        // have gone, or should not have been created, is found too.
        for (int id = 0; id < ubi->vtbl_slots; id++) {
            auto it = m.find(id);
            ubi_volume* vol = ubi->volumes[id];
            if (it == m.end()) {
                EXPECT_EQ(vol, nullptr) << id;
                continue;
            }
            ASSERT_NE(vol, nullptr) << id;
            const model_vol& mv = it->second;
            EXPECT_EQ(vol->name, mv.name) << id;
            EXPECT_EQ(vol->vol_type, mv.type) << id;
            EXPECT_EQ(vol->reserved_pebs, mv.pebs) << id;
            EXPECT_FALSE(vol->upd_marker) << id;
            reserved += vol->reserved_pebs;
            // Compared inside EXPECT_TRUE so that a mismatch does not print whole volumes.
            EXPECT_TRUE(read_volume(id) == mv.data) << "volume " << id << " data";
        }
        // No PEB may leak or be counted twice: what is free plus what the volumes reserve has to
        // equal what was free before there were volumes.
        EXPECT_EQ(ubi->avail_pebs + reserved, pebs_total);
    }
};

// Each step works out from the model which result a request must give, sends it, brings the model
// up to date and reattaches. The model has to be judged before it is changed, since the wanted
// error depends on the state the request meets.
TEST_F(UbiVolumes, RandomRequestsAgreeWithAModelAcrossReattach)
{
    // The fixed seed makes a failing step repeatable. All choices draw from this one generator, so
    // adding or removing a draw changes every later step.
    std::mt19937 rng(20261229);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    // Only six names, and ids below 8, so that clashes of both come up often within the 45 steps.
    const char* names[] = {"alpha", "beta", "gamma", "delta", "eps", "zeta"};
    std::map<int, model_vol> m;
    // Taken while the model is still empty, so it is the full number of PEBs that volumes can
    // share.
    const int pebs_total = f->ubi()->avail_pebs;
    ASSERT_GT(pebs_total, 40);
    int refused = 0;
    std::set<int> done_kinds;
    nandtest::quiet_log quiet;
    for (int step = 0; step < 45; step++) {
        SCOPED_TRACE("step " + std::to_string(step));
        int avail = f->ubi()->avail_pebs;
        // Weights the kinds: 0 to 2 create, 3 and 4 remove, 5 and 6 resize, 7 renames, 8 updates
        // and 9 tries a request without the capability.
        int kind = pick(10);
        long want = 0, got = 0;
        if (kind < 3) {  // create
            // One time in three the id is -1, which leaves the choice to the device; the loop
            // below predicts the lowest id not in use.
            int id = pick(3) == 0 ? -1 : pick(8);
            int type = pick(2) ? DYN : STAT;
            std::string name = names[pick(6)];
            int pebs = 1 + pick(12);
            // Any size from (pebs - 1) * LEB + 1 to pebs * LEB, which must round up to pebs. With
            // pebs = 3 that is 2 * LEB + 1 to 3 * LEB.
            s64 bytes = s64(pebs - 1) * LEB + 1 + pick(LEB);
            int chosen = id;
            if (id == -1)
                for (chosen = 0; m.count(chosen); chosen++) {
                }
            bool name_used = false;
            for (auto& [i, v] : m)
                name_used |= v.name == name;
            // The order of these cases matters: a taken id or name is reported before a lack of
            // space, so a request with both faults expects -EEXIST.
            if (id >= 0 && m.count(id))
                want = -EEXIST;
            else if (name_used)
                want = -EEXIST;
            else if (pebs > avail)
                want = -ENOSPC;
            got = mkvol(id, bytes, type, name);
            if (want == 0) {
                EXPECT_EQ(get<s32>(REC), chosen) << "the id is written back";
                // A new dynamic volume reads as 0xff over its whole size, while a static one has
                // no data to read until it is updated.
                std::vector<u8> data = type == DYN ? std::vector<u8>(size_t(pebs) * LEB, 0xff) : std::vector<u8>();
                m[chosen] = {type, name, pebs, data};
            }
        } else if (kind < 5) {  // remove
            int id = pick(8);
            want = m.count(id) ? 0 : -ENODEV;
            got = rmvol(id);
            if (want == 0)
                m.erase(id);
        } else if (kind < 7) {  // resize
            int id = pick(8);
            int pebs = 1 + pick(12);
            // Again a size that rounds up to pebs, from one byte above pebs - 1 LEBs to exactly
            // pebs LEBs.
            s64 bytes = s64(pebs) * LEB - pick(LEB);
            if (!m.count(id)) {
                want = -ENODEV;
            } else {
                model_vol& v = m[id];
                // LEBs that the static data occupies, rounded up: 2 * LEB + 1 bytes occupy 3, and
                // an empty volume 0. A dynamic volume may shrink to any size, so it counts as 0.
                int used = v.type == STAT ? int((v.data.size() + LEB - 1) / LEB) : 0;
                // Shrinking below the data is refused. Otherwise only growth needs free PEBs: the
                // difference is negative when shrinking and so cannot exceed what is available.
                if (v.type == STAT && pebs < used)
                    want = -EINVAL;
                else if (pebs - v.pebs > avail)
                    want = -ENOSPC;
            }
            got = rsvol(id, bytes);
            if (want == 0 && got == 0) {
                model_vol& v = m[id];
                v.pebs = pebs;
                // Shrinking drops the tail for good; if the volume grows again, the regained part
                // must read 0xff and not the old data.
                if (v.type == DYN)
                    v.data.resize(size_t(pebs) * LEB, 0xff);
            }
        } else if (kind < 8) {  // rename one or two volumes
            if (m.empty())
                continue;
            std::vector<int> ids;
            for (auto& [i, v] : m)
                ids.push_back(i);
            std::shuffle(ids.begin(), ids.end(), rng);
            // Keeps the first one or two of the shuffled ids, so the request names distinct
            // volumes in random order; with a single volume it stays at one.
            ids.resize(std::min<size_t>(ids.size(), size_t(1 + pick(2))));
            std::vector<std::pair<int, std::string>> req;
            for (int id : ids)
                req.push_back({id, names[pick(6)]});
            // Two volumes cannot be given the same name in one request, and the refusal leaves the
            // model as it was.
            if (req.size() == 2 && req[0].second == req[1].second) {
                want = -EINVAL;
            } else {
                // The changes go into a copy while m keeps the names from before the request, so a
                // swap works. With 0 "alpha" and 1 "beta", the request 0 to "beta" and 1 to
                // "alpha" finds each name held by a volume that is itself being renamed, and
                // neither is removed.
                std::map<int, model_vol> next = m;
                for (auto& [id, name] : req) {
                    if (m[id].name == name)
                        continue;
                    // A volume outside the request holding the new name goes.
                    for (auto& [j, v] : m) {
                        bool in_req = false;
                        // A holder counts as part of the request only if it gives up its present
                        // name there, for then the name becomes free.
                        for (auto& r : req)
                            in_req |= r.first == j && m[j].name != r.second;
                        if (v.name == name && !in_req)
                            next.erase(j);
                    }
                    next[id].name = name;
                }
                m = next;
            }
            got = rnvol(req);
        } else if (kind < 9) {  // update
            if (m.empty())
                continue;
            auto it = m.begin();
            std::advance(it, pick(int(m.size())));
            model_vol& v = it->second;
            // From nothing up to three LEBs or the whole volume, whichever is less, both ends
            // included. A length of 0 is a valid update that leaves a static volume empty and a
            // dynamic one all 0xff.
            size_t len = size_t(pick(std::min(v.pebs, 3) * LEB + 1));
            std::vector<u8> data = nandtest::pattern(len, u32(step));
            // The sizes handed to update run from 1 byte to 3 * LEB, so pieces fall across LEB
            // boundaries. They come from the shared generator too.
            got = update(it->first, data, [&] { return size_t(1 + pick(3 * LEB)); });
            if (v.type == DYN) {
                // An update replaces the whole contents, so whatever lies past the new data reads
                // as 0xff, even where older data had been.
                data.resize(size_t(v.pebs) * LEB, 0xff);
            }
            v.data = data;
        } else {  // any request without CAP_SYS_RESOURCE
            // Root ids without the capability must not be enough. The object lives only to the end
            // of this branch, so the reattach below runs with the normal rights again.
            test_support::as_caller nobody(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
            want = -EPERM;
            switch (pick(3)) {
            case 0: got = mkvol(-1, LEB, DYN, "intruder"); break;
            // With no volumes this names id 0, which does not exist, and -EPERM is still wanted:
            // the permission check has to come before the lookup.
            case 1: got = rmvol(m.empty() ? 0 : m.begin()->first); break;
            default: got = rsvol(m.empty() ? 0 : m.begin()->first, LEB); break;
            }
        }
        EXPECT_EQ(got, want) << "kind " << kind;
        refused += got != 0;
        // Folds the ten numbers into the five kinds that can succeed, for the count at the end.
        if (got == 0)
            done_kinds.insert(kind < 3 ? 0 : kind < 5 ? 1 : kind < 7 ? 2 : kind < 8 ? 3 : 4);
        expect_model(m, pebs_total);
        // A failed ASSERT inside expect_model returns only from that helper, so the loop has to
        // look for itself and stop before a wrong state spoils later steps.
        if (::testing::Test::HasFailure())
            break;
    }
    // Guards the sequence itself: with another seed or other weights it might no longer reach
    // refusals or some kind of request, and the test would pass while checking little.
    EXPECT_GT(refused, 3);
    EXPECT_EQ(done_kinds.size(), 5u) << "every kind of request succeeded at least once";
}

TEST_F(UbiVolumes, IdsNamesAlignmentAndSizes)
{
    ASSERT_EQ(mkvol(0, LEB, DYN, "zero"), 0);
    ASSERT_EQ(mkvol(1, LEB, DYN, "one"), 0);
    // Ids 0 and 1 are taken, so the automatic choice must be 2, which is read back from the
    // request record.
    ASSERT_EQ(mkvol(-1, 1, DYN, "two"), 0);
    EXPECT_EQ(get<s32>(REC), 2);
    // A 1-byte dynamic volume holds one whole LEB.
    EXPECT_EQ(attr(2, "reserved_ebs"), "1\n");
    EXPECT_EQ(attr(2, "data_bytes"), std::to_string(LEB) + "\n");
    EXPECT_EQ(attr(2, "type"), "dynamic\n");
    EXPECT_EQ(attr(2, "name"), "two\n");
    EXPECT_EQ(attr(2, "corrupted"), "0\n");
    EXPECT_EQ(attr(2, "upd_marker"), "0\n");
    EXPECT_EQ(attr(2, "alignment"), "1\n");
    EXPECT_EQ(attr(2, "usable_eb_size"), std::to_string(LEB) + "\n");

    // data_pad is what remains of a LEB after whole units of the alignment. A LEB leaves 4096
    // bytes over when divided by 6144, and nothing for 4096 or 2048. The refused rows are an
    // alignment that does not fit the I/O unit and one larger than a LEB.
    const struct {
        int alignment;
        long err;
        int data_pad;
    } aligns[] = {{4096, 0, 0}, {6144, 0, 4096}, {2048, 0, 0}, {1000, -EINVAL, 0}, {LEB + 2048, -EINVAL, 0}};
    int id = 10;
    for (const auto& a : aligns) {
        SCOPED_TRACE(a.alignment);
        ASSERT_EQ(mkvol(id, 3 * LEB, STAT, "al" + std::to_string(id), a.alignment), a.err);
        if (!a.err) {
            ubi_volume* vol = f->vol(id);
            EXPECT_EQ(vol->data_pad, a.data_pad);
            EXPECT_EQ(vol->usable_leb_size, LEB - a.data_pad);
            // The size is divided by the usable part of a LEB and rounded up. Without padding 3 *
            // LEB takes exactly 3 PEBs; with 4096 bytes lost in each LEB it takes more.
            EXPECT_EQ(vol->reserved_pebs, (3 * LEB + vol->usable_leb_size - 1) / vol->usable_leb_size);
            EXPECT_EQ(attr(id, "type"), "static\n");
            EXPECT_EQ(attr(id, "data_bytes"), "0\n");
        }
        // Advances after refused rows as well, so the accepted volumes are 10, 11 and 12. Volume
        // 12, the one with alignment 2048, is used again below.
        id++;
    }
    // Sizes past 32 bits of LEBs are refused, not cut short.
    int avail = f->ubi()->avail_pebs;
    libtest::log_capture log;
    // This needs 2^32 + 1 LEBs. Cut to 32 bits that would be 1, which would fit, so only a
    // full-width comparison refuses it.
    EXPECT_EQ(mkvol(20, (s64(1) << 32) * LEB + 1, DYN, "huge"), -ENOSPC);
    EXPECT_NE(log.text().find("not enough PEBs, only " + std::to_string(avail) + " available"), std::string::npos)
        << log.text();
    EXPECT_EQ(f->vol(20), nullptr);
    // Cut to 32 bits this would also be 1 LEB, the present size of volume 0, and the request would
    // seem to succeed without a change.
    EXPECT_EQ(rsvol(0, ((s64(1) << 32) + 1) * LEB), -ENOSPC);
    EXPECT_EQ(f->vol(0)->reserved_pebs, 1);
    // Tests the limit from both sides: one LEB more than is available fails, exactly the available
    // number succeeds. After that even a 1-byte volume is refused, since it needs a whole PEB.
    EXPECT_EQ(mkvol(21, s64(avail + 1) * LEB, DYN, "big"), -ENOSPC);
    EXPECT_EQ(mkvol(21, s64(avail) * LEB, DYN, "big"), 0);
    EXPECT_EQ(f->ubi()->avail_pebs, 0);
    EXPECT_EQ(mkvol(22, 1, DYN, "more"), -ENOSPC);
    EXPECT_EQ(rmvol(21), 0);
    EXPECT_EQ(f->ubi()->avail_pebs, avail);
    // Resizing to the present size changes nothing; a static volume cannot
    // shrink below its data.
    std::vector<u8> two_lebs = nandtest::pattern(2 * LEB - 7, 3);
    ASSERT_EQ(update(12, two_lebs, [] { return size_t(50000); }), 0);
    log.clear();
    EXPECT_EQ(rsvol(12, LEB), -EINVAL);
    EXPECT_NE(log.text().find("too small size 1, 2 LEBs contain data"), std::string::npos) << log.text();
    // Two LEBs are just enough for the data, so the third reserved PEB can be given up and the
    // contents must survive.
    EXPECT_EQ(rsvol(12, 2 * LEB), 0);
    EXPECT_EQ(read_volume(12), two_lebs);
    // First a taken name under a free id, then a taken id under a free name: each alone is enough
    // for a refusal.
    EXPECT_EQ(mkvol(30, LEB, DYN, "zero"), -EEXIST);
    EXPECT_EQ(mkvol(0, LEB, DYN, "other"), -EEXIST);
    EXPECT_EQ(rmvol(30), -ENODEV);
    EXPECT_EQ(rsvol(30, LEB), -ENODEV);
}

// One notification as received. The defaulted comparison lets whole lists be compared, order
// included.
struct vol_event {
    unsigned long code;
    int vol_id;
    std::string name;
    bool operator==(const vol_event&) const = default;
};
std::vector<vol_event> vol_events;
// While this is set, record_events tries to create a volume during a removal; null turns that off.
ubi_device* dead_name_dev;
// 1 means that no attempt was made yet, which keeps the attempt to a single one and tells it apart
// from success, 0.
long dead_name_result = 1;
// Records each event before doing anything else. On the first shutdown event, if dead_name_dev is
// set, it creates volume 50 under the dying volume's name from inside the callback, so the events
// of that creation arrive nested and are recorded before the removal is finished.
int record_events(notifier_block*, unsigned long code, void* p)
{
    auto* nt = static_cast<ubi_volume_notification*>(p);
    vol_events.push_back({code, nt->vi.vol_id, nt->vi.name});
    // While a volume is being removed its name is free again.
    if (code == UBI_EVT_SHUTDOWN && dead_name_dev && dead_name_result == 1) {
        ubi_mkvol_record req{};
        req.vol_id = 50;
        req.alignment = 1;
        req.bytes = 1;
        req.vol_type = UBI_DYNAMIC_VOLUME;
        req.name_len = s16(std::strlen(nt->vi.name));
        std::strcpy(req.name, nt->vi.name);
        dead_name_result = ubi_create_volume(dead_name_dev, &req);
    }
    return NOTIFY_OK;
}

TEST_F(UbiVolumes, RenamesRemovalsAndTheirEvents)
{
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(mkvol(i, LEB, DYN, std::string(1, char('a' + i))), 0);
    // The block lives on this stack frame, so it must be unregistered before the test returns. The
    // checks up to that point are EXPECTs, which do not leave the function.
    notifier_block nb = {record_events, nullptr, 0};
    ASSERT_EQ(ubi_register_volume_notifier(&nb, 1), 0);
    vol_events.clear();
    // a and b swap, d takes c's name: c goes, in one request.
    EXPECT_EQ(rnvol({{0, "b"}, {1, "a"}, {3, "c"}}), 0);
    // The volume that loses its name goes first, with its shutdown and removed events; the renames
    // follow in the order of the request.
    std::vector<vol_event> want = {{UBI_EVT_SHUTDOWN, 2, "c"}, {UBI_EVT_REMOVED, 2, "c"},
                                   {UBI_EVT_RENAMED, 0, "b"},  {UBI_EVT_RENAMED, 1, "a"},
                                   {UBI_EVT_RENAMED, 3, "c"}};
    EXPECT_EQ(vol_events, want);
    // A name that does not change is dropped from the request.
    vol_events.clear();
    EXPECT_EQ(rnvol({{4, "e"}}), 0);
    EXPECT_TRUE(vol_events.empty());
    // Resizing sends one event, to the same size none.
    EXPECT_EQ(rsvol(4, 3 * LEB), 0);
    EXPECT_EQ(rsvol(4, 3 * LEB), 0);
    want = {{UBI_EVT_RESIZED, 4, "e"}};
    EXPECT_EQ(vol_events, want);
    vol_events.clear();
    // Arms the creation in record_events for the next removal; it is disarmed right after, so that
    // later requests are not affected.
    dead_name_dev = f->ubi();
    dead_name_result = 1;
    EXPECT_EQ(rmvol(4), 0);
    dead_name_dev = nullptr;
    EXPECT_EQ(dead_name_result, 0);
    // ADDED for 50 stands between the two events of 4 because the new volume is created inside the
    // shutdown callback.
    want = {{UBI_EVT_SHUTDOWN, 4, "e"}, {UBI_EVT_ADDED, 50, "e"}, {UBI_EVT_REMOVED, 4, "e"}};
    EXPECT_EQ(vol_events, want);
    ASSERT_EQ(ubi_unregister_volume_notifier(&nb), 0);
    // A volume held open cannot go; one whose attribute is being read
    // cannot either.
    int fd = open_node(vol_node(0), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(rmvol(0), -EBUSY);
    close_fd(fd);
    ubi_volume_desc* d = ubi_open_volume(f->ubi_num, 1, UBI_OPEN_EXCL);
    ASSERT_FALSE(IS_ERR(d));
    // The exclusive open alone would permit the removal; it is the additional reference that must
    // make it fail.
    f->vol(1)->ref_count += 1;  // as an attribute read does meanwhile
    {
        // This call does not go through the device node, so the test takes device_mutex itself.
        // The block ends before the volume is closed, which releases the mutex first.
        mutex_guard guard(&f->ubi()->device_mutex);
        EXPECT_EQ(ubi_remove_volume(d, 0), -EBUSY);
    }
    // Takes back the borrowed reference, so that the count is right for the close and the detach
    // that follow.
    f->vol(1)->ref_count -= 1;
    ubi_close_volume(d);
    ASSERT_EQ(f->detach(), 0);
    ASSERT_EQ(f->attach(), 0);
    // After the reattach these names come from the flash: the swap, the taken name, both removals
    // and the volume created within the callback all have to be there.
    EXPECT_STREQ(f->vol(0)->name, "b");
    EXPECT_STREQ(f->vol(1)->name, "a");
    EXPECT_EQ(f->vol(2), nullptr);
    EXPECT_STREQ(f->vol(3)->name, "c");
    EXPECT_EQ(f->vol(4), nullptr);
    EXPECT_STREQ(f->vol(50)->name, "e");
}

TEST_F(UbiVolumes, BadRequestRecordsAreRefused)
{
    ASSERT_EQ(mkvol(0, LEB, DYN, "vol"), 0);
    ASSERT_EQ(mkvol(1, LEB, STAT, "st"), 0);
    std::string n127(127, 'n'), n128(128, 'n');
    // Each refused row spoils a request that would otherwise be good. As a refusal creates
    // nothing, id 5 is still free when the 127-character name, the longest allowed, takes it near
    // the end.
    const struct {
        const char* what;
        int vol_id, alignment;
        s64 bytes;
        int type, flags, name_len;
        std::string name;
        long err;
    } mk[] = {
        {"negative size", 5, 1, -1, DYN, 0, 1, "x", -EINVAL},
        {"negative alignment", 5, -1, LEB, DYN, 0, 1, "x", -EINVAL},
        {"negative type", 5, 1, LEB, -3, 0, 1, "x", -EINVAL},
        {"negative name length", 5, 1, LEB, DYN, 0, -1, "x", -EINVAL},
        {"id -2", -2, 1, LEB, DYN, 0, 1, "x", -EINVAL},
        {"id 128", 128, 1, LEB, DYN, 0, 1, "x", -EINVAL},
        {"alignment 0", 5, 0, LEB, DYN, 0, 1, "x", -EINVAL},
        {"size 0", 5, 1, 0, DYN, 0, 1, "x", -EINVAL},
        {"type 5", 5, 1, LEB, 5, 0, 1, "x", -EINVAL},
        {"unknown flag", 5, 1, LEB, STAT, 2, 1, "x", -EINVAL},
        {"skip-check flag on a dynamic volume", 5, 1, LEB, DYN, 1, 1, "x", -EINVAL},
        {"alignment above the LEB", 5, LEB + 1, LEB, DYN, 0, 1, "x", -EINVAL},
        {"alignment not of I/O units", 5, 3000, LEB, DYN, 0, 1, "x", -EINVAL},
        {"empty name", 5, 1, LEB, DYN, 0, 0, "", -EINVAL},
        {"name starting with NUL", 5, 1, LEB, DYN, 0, 3, std::string("\0ab", 3), -EINVAL},
        {"name of 128 characters", 5, 1, LEB, DYN, 0, 128, n128, -ENAMETOOLONG},
        {"name shorter than its length", 5, 1, LEB, DYN, 0, 4, "abc", -EINVAL},
        {"name of 127 characters", 5, 1, LEB, DYN, 0, 127, n127, 0},
        {"skip-check flag on a static volume", 6, 1, LEB, STAT, 1, 3, "skp", 0},
    };
    for (const auto& c : mk) {
        SCOPED_TRACE(c.what);
        ubi_mkvol_record r{};
        r.vol_id = c.vol_id;
        r.alignment = c.alignment;
        r.bytes = c.bytes;
        r.vol_type = s8(c.type);
        r.flags = u8(c.flags);
        r.name_len = s16(c.name_len);
        // The name is copied apart from name_len, so a row can make the two disagree. The record
        // starts zeroed: for "abc" with length 4, the fourth byte is a NUL.
        std::memcpy(r.name, c.name.data(), std::min<size_t>(c.name.size(), 128));
        libtest::log_capture log;
        EXPECT_EQ(dev_ioctl(UBI_CMD_MKVOL, r), c.err);
        if (c.err) {
            EXPECT_NE(log.text().find("bad volume creation request"), std::string::npos) << log.text();
            EXPECT_NE(log.text().find("Volume creation request dump:"), std::string::npos);
        }
    }
    // The flag from the last accepted row must reach both the volume and its record in the volume
    // table.
    EXPECT_TRUE(f->vol(6)->skip_check);
    EXPECT_EQ(f->ubi()->vtbl[6].flags, UBI_VTBL_SKIP_CRC_CHECK_FLG);
    EXPECT_EQ(rsvol(0, 0), -EINVAL);
    EXPECT_EQ(rsvol(0, -5), -EINVAL);
    EXPECT_EQ(rsvol(128, LEB), -EINVAL);
    EXPECT_EQ(rsvol(-1, LEB), -EINVAL);

    ubi_rnvol_record rn{};
    rn.count = 33;
    EXPECT_EQ(dev_ioctl(UBI_CMD_RNVOL, rn), -EINVAL);
    rn.count = -1;
    EXPECT_EQ(dev_ioctl(UBI_CMD_RNVOL, rn), -EINVAL);
    rn.count = 0;
    EXPECT_EQ(dev_ioctl(UBI_CMD_RNVOL, rn), 0);
    const struct {
        const char* what;
        std::vector<std::pair<int, std::string>> ents;
        // As -1 means here that the real length is used, the row for a negative length has -5.
        int name_len;  // of the first entry, -1: its name's
        long err;
    } rns[] = {
        {"id 128", {{128, "z"}}, -1, -EINVAL},
        {"negative name length", {{0, "z"}}, -5, -EINVAL},
        {"name of 128 characters", {{0, n128}}, -1, -ENAMETOOLONG},
        {"name shorter than its length", {{0, "z"}}, 4, -EINVAL},
        {"duplicated id", {{0, "y"}, {0, "z"}}, -1, -EINVAL},
        {"duplicated name", {{0, "z"}, {1, "z"}}, -1, -EINVAL},
        {"no such volume", {{9, "z"}}, -1, -ENODEV},
    };
    for (const auto& c : rns) {
        SCOPED_TRACE(c.what);
        ubi_rnvol_record r{};
        r.count = s32(c.ents.size());
        for (size_t i = 0; i < c.ents.size(); i++) {
            r.ents[i].vol_id = c.ents[i].first;
            r.ents[i].name_len = s16(c.ents[i].second.size());
            std::memcpy(r.ents[i].name, c.ents[i].second.data(), std::min<size_t>(c.ents[i].second.size(), 128));
        }
        if (c.name_len != -1)
            r.ents[0].name_len = s16(c.name_len);
        EXPECT_EQ(dev_ioctl(UBI_CMD_RNVOL, r), c.err);
    }
    // None of the refused requests may have renamed volume 0, not even those whose first entry was
    // good by itself.
    EXPECT_STREQ(f->vol(0)->name, "vol");

    // Requests a node does not know, and the volume node's own checks.
    EXPECT_EQ(dev_ioctl(UBI_CMD_VOLUP, s64(0)), -ENOTTY);
    EXPECT_EQ(dev_ioctl(UBI_CMD_ATTACH, s64(0)), -ENOTTY);
    // Opened before the table, whose rows hold the descriptors. Volume 0 is dynamic with a single
    // LEB, so LEB 1 lies beyond it; volume 1 is static.
    int ro = open_node(vol_node(0), O_RDONLY), rw = open_node(vol_node(0), O_RDWR);
    int st = open_node(vol_node(1), O_RDWR);
    ASSERT_GE(ro, 0);
    ASSERT_GE(rw, 0);
    ASSERT_GE(st, 0);
    const struct {
        const char* what;
        int fd;
        unsigned cmd;
        ubi_leb_change_record rec;  // the first 16 bytes of the record
        long err;
    } vols[] = {
        {"update through a read-only node", ro, UBI_CMD_VOLUP, {0, 0, 0, {}}, -EROFS},
        {"update of a negative size", rw, UBI_CMD_VOLUP, {-1, -1, 0, {}}, -EINVAL},
        {"update above the volume", rw, UBI_CMD_VOLUP, {0, LEB + 1, 0, {}}, -EINVAL},
        {"erase through a read-only node", ro, UBI_CMD_LEB_ERASE, {0, 0, 0, {}}, -EROFS},
        {"erase of a static volume", st, UBI_CMD_LEB_ERASE, {0, 0, 0, {}}, -EROFS},
        {"erase beyond the volume", rw, UBI_CMD_LEB_ERASE, {1, 0, 0, {}}, -EINVAL},
        {"change longer than a LEB", rw, UBI_CMD_LEB_CHANGE, {0, LEB + 1, 0, {}}, -EINVAL},
        {"change of a negative length", rw, UBI_CMD_LEB_CHANGE, {0, -1, 0, {}}, -EINVAL},
        {"change beyond the volume", rw, UBI_CMD_LEB_CHANGE, {1, 10, 0, {}}, -EINVAL},
        {"change of a static volume", st, UBI_CMD_LEB_CHANGE, {0, 10, 0, {}}, -EROFS},
        {"unknown property", rw, UBI_CMD_SETVOLPROP, {2, 0, 0, {}}, -EINVAL},
        {"map beyond the volume", rw, UBI_CMD_LEB_MAP, {1, 0, 0, {}}, -EINVAL},
        {"is-mapped of LEB 0", ro, UBI_CMD_LEB_ISMAP, {0, 0, 0, {}}, 0},
        {"unknown request", rw, UBI_CMD_MKVOL, {0, 0, 0, {}}, -ENOTTY},
    };
    for (const auto& c : vols) {
        SCOPED_TRACE(c.what);
        ubi_leb_change_record rec = c.rec;
        // An update request takes a 64-bit size at the start of the record, where the other
        // requests have the LEB number. The row keeps the size in bytes; it is widened with its
        // sign, so -1 stays -1, and laid over the first 8 bytes.
        if (c.cmd == UBI_CMD_VOLUP) {
            s64 bytes = s64(rec.bytes);
            std::memcpy(&rec, &bytes, sizeof bytes);
        }
        put(REC, rec);
        // The is-mapped row gives 0 because LEB 0 has not been written, and the refused changes
        // before it must not have mapped it.
        EXPECT_EQ(ioctl(c.fd, c.cmd, REC), c.err);
    }
    close_fd(ro);
    close_fd(rw);
    close_fd(st);
    EXPECT_EQ(ioctl(999, UBI_CMD_VOLUP, REC), -EBADF);

    // The control node.
    auto ctrl = ubi_ctrl_cdev_operations.unlocked_ioctl;
    ubi_attach_record at{};
    // -1 asks for any free device number, so -2 is the first value that is out of range.
    at.ubi_num = -2;
    at.mtd_num = f->mtd->index;
    put(REC, at);
    EXPECT_EQ(ctrl(nullptr, UBI_CMD_ATTACH, REC), -EINVAL);
    at.ubi_num = -1;
    at.mtd_num = -1;
    put(REC, at);
    EXPECT_EQ(ctrl(nullptr, UBI_CMD_ATTACH, REC), -EINVAL);
    EXPECT_EQ(ctrl(nullptr, UBI_CMD_MKVOL, REC), -ENOTTY);
    {
        // Both the control node and a volume node must refuse a caller who has root ids but no
        // capabilities.
        test_support::as_caller nobody(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
        EXPECT_EQ(ctrl(nullptr, UBI_CMD_DETACH, REC), -EPERM);
        put(REC, s64(0));
        int fd = open_node(vol_node(0), O_RDWR);
        EXPECT_EQ(ioctl(fd, UBI_CMD_VOLUP, REC), -EPERM);
        close_fd(fd);
    }
}

TEST_F(UbiVolumes, DeviceTreeChildrenDescribeVolumes)
{
    device_node* np = of_find_node_by_path("/ubi-tests/partition@1");
    ASSERT_NE(np, nullptr);
    ASSERT_EQ(f->detach(), 0);
    // Set while detached, so that the attach and the volumes created after it find the node.
    f->mtd->dev.of_node = np;
    ASSERT_EQ(f->attach(), 0);
    ASSERT_EQ(mkvol(0, LEB, DYN, "rootfs"), 0);
    ASSERT_EQ(mkvol(3, LEB, DYN, "x"), 0);
    ASSERT_EQ(mkvol(4, LEB, DYN, "y"), 0);
    ASSERT_NE(f->vol(0)->dev.of_node, nullptr);
    // The node names differ from the volume names, "root" for "rootfs" and "three" for "x", so the
    // pairing does not rest on those being equal. Volume 4 has no matching node and must get none.
    EXPECT_STREQ(f->vol(0)->dev.of_node->node_name, "root");
    ASSERT_NE(f->vol(3)->dev.of_node, nullptr);
    EXPECT_STREQ(f->vol(3)->dev.of_node->node_name, "three");
    EXPECT_EQ(f->vol(4)->dev.of_node, nullptr);
    // Volumes found at attach get their nodes too.
    ASSERT_EQ(f->detach(), 0);
    ASSERT_EQ(f->attach(), 0);
    ASSERT_NE(f->vol(3)->dev.of_node, nullptr);
    EXPECT_STREQ(f->vol(3)->dev.of_node->node_name, "three");
    // Detaches before the pointer is cleared and the reference from of_find_node_by_path is
    // dropped, so no volume is using the node by then. The last attach leaves the device as the
    // test found it.
    ASSERT_EQ(f->detach(), 0);
    f->mtd->dev.of_node = nullptr;
    of_node_put(np);
    ASSERT_EQ(f->attach(), 0);
}

TEST_F(UbiVolumes, ControlNodeDetachesAndAttaches)
{
    ASSERT_EQ(mkvol(3, 2 * LEB, DYN, "kept"), 0);
    auto ctrl = ubi_ctrl_cdev_operations.unlocked_ioctl;
    put(REC, s32(f->ubi_num));
    int fd = open_node(vol_node(3), O_RDONLY);
    // An open volume, even one opened for reading only, keeps the device from being detached;
    // after the close the same request succeeds.
    EXPECT_EQ(ctrl(nullptr, UBI_CMD_DETACH, REC), -EBUSY) << "a volume is open";
    close_fd(fd);
    EXPECT_EQ(ctrl(nullptr, UBI_CMD_DETACH, REC), 0);
    EXPECT_EQ(ubi_get_device(f->ubi_num), nullptr);
    // The number no longer belongs to a device, so a second detach is an invalid request.
    EXPECT_EQ(ctrl(nullptr, UBI_CMD_DETACH, REC), -EINVAL);
    ubi_attach_record at{};
    at.ubi_num = 7;
    at.mtd_num = f->mtd->index;
    put(REC, at);
    ASSERT_EQ(ctrl(nullptr, UBI_CMD_ATTACH, REC), 0);
    // The number given to the device is written back at the start of the record, which matters
    // most when -1 left the choice open, as below.
    EXPECT_EQ(get<s32>(REC), 7);
    // The test's own record of the number has to follow, as the device no longer has the one it
    // started with.
    f->ubi_num = 7;
    EXPECT_STREQ(f->vol(3)->name, "kept");
    put(REC, s32(7));
    ASSERT_EQ(ctrl(nullptr, UBI_CMD_DETACH, REC), 0);
    at.ubi_num = -1;
    put(REC, at);
    ASSERT_EQ(ctrl(nullptr, UBI_CMD_ATTACH, REC), 0);
    f->ubi_num = get<s32>(REC);
    EXPECT_GE(f->ubi_num, 0);
    EXPECT_EQ(f->vol(3)->reserved_pebs, 2);
    // The previous attach wrote its number over the start of the record. Putting the request back
    // with -1 makes sure that the refusal comes from the MTD device and not from a device number
    // in use.
    put(REC, at);
    EXPECT_EQ(ctrl(nullptr, UBI_CMD_ATTACH, REC), -EEXIST) << "the MTD device is attached already";
}

}  // namespace
