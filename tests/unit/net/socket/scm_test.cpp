// SOL_SOCKET control messages of a send (passed files and credentials) and
// their installation on receive; every row ends with the file references
// where they started.
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/pid.h>

#include "sock_fixture.h"

namespace socktest {
namespace {

class Scm : public SockTest {
protected:
    // A copy of the datagram operations with only the family changed, which is enough for a sender
    // to be allowed to pass files.
    proto_ops unix_like = tdgram_ops;
    socket sender{};
    std::vector<int> passed;  // descriptors to pass

    void SetUp() override
    {
        SockTest::SetUp();
        unix_like.family = AF_UNIX;
        sender.ops = &unix_like;
        for (int i = 0; i < 5; i++) {
            int fd = socket_fd();
            ASSERT_GE(fd, 0);
            passed.push_back(fd);
        }
    }
    // References to the file behind an open descriptor, less the one fget takes for the look
    // itself: a file held once reads 2 and is reported as 1. The descriptor must be open, as the
    // file is used unchecked.
    long count_of(int fd)
    {
        file* f = fget(unsigned(fd));
        long n = atomic_read(&f->f_count) - 1;
        fput(f);
        return n;
    }
    // A kernel control buffer of messages, each (level, type, payload).
    struct cmsg {
        int level, type;
        std::vector<u32> data;
        // Added to the length in the header but not to the payload, so a message can claim more
        // bytes than the buffer has.
        int len_adjust = 0;
    };
    // Lays each message out as three header words (length, level, type) and then its payload. Two
    // descriptors make 12 + 8 = 20 bytes; payloads are whole words, so no padding is needed
    // between messages.
    std::vector<u32> build(const std::vector<cmsg>& msgs)
    {
        std::vector<u32> words;
        for (auto& c : msgs) {
            words.push_back(u32(12 + 4 * c.data.size() + c.len_adjust));
            words.push_back(u32(c.level));
            words.push_back(u32(c.type));
            words.insert(words.end(), c.data.begin(), c.data.end());
        }
        return words;
    }
    // Runs the messages through __scm_send on a fresh cookie. The words are a by-value copy that
    // lives until the call returns. After a success the cookie may own a file list and a pid
    // reference, which the caller gives back with scm_destroy.
    int send(std::vector<u32> words, scm_cookie* scm, socket* sock = nullptr)
    {
        msghdr m = {};
        m.msg_control = words.data();
        m.msg_controllen = words.size() * 4;
        *scm = scm_cookie{};
        scm->creds.uid = INVALID_UID;
        scm->creds.gid = INVALID_GID;
        return __scm_send(sock ? sock : &sender, &m, scm);
    }
    // Cycles through the five descriptors, so a list of 253 names the first file 51 times and a
    // leaked list shows clearly in count_of.
    std::vector<u32> fds_of(int n)
    {
        std::vector<u32> v;
        for (int i = 0; i < n; i++)
            v.push_back(u32(passed[size_t(i) % passed.size()]));
        return v;
    }
};

TEST_F(Scm, PassedFileTable)
{
    long base = count_of(passed[0]);
    struct row {
        std::vector<cmsg> msgs;
        int expect;
        // The limit of 253 covers all messages of one send together: 2 + 3 give one list of 5,
        // while 200 + 200 are refused. An unknown type is an error only at SOL_SOCKET level; at
        // another level the message is passed over.
        int nr_files;
    } rows[] = {
        {{{SOL_SOCKET, SCM_RIGHTS, fds_of(253)}}, 0, 253},
        {{{SOL_SOCKET, SCM_RIGHTS, fds_of(254)}}, -EINVAL, 0},
        {{{SOL_SOCKET, SCM_RIGHTS, fds_of(200)}, {SOL_SOCKET, SCM_RIGHTS, fds_of(200)}}, -EINVAL, 0},
        {{{SOL_SOCKET, SCM_RIGHTS, fds_of(2)}, {SOL_SOCKET, SCM_RIGHTS, fds_of(3)}}, 0, 5},
        {{{SOL_SOCKET, SCM_RIGHTS, {}}}, 0, 0},
        {{{SOL_SOCKET, SCM_RIGHTS, {u32(passed[0]), 9999u}}}, -EBADF, 0},
        {{{SOL_SOCKET, SCM_RIGHTS, {u32(-1)}}}, -EBADF, 0},
        {{{SOL_SOCKET, 77, {1}}}, -EINVAL, 0},
        {{{41, 77, {1}}}, 0, 0},
        {{{SOL_SOCKET, SCM_RIGHTS, fds_of(1), 100}}, -EINVAL, 0},
    };
    for (auto& r : rows) {
        scm_cookie scm;
        EXPECT_EQ(send(build(r.msgs), &scm), r.expect);
        if (r.expect == 0 && r.nr_files) {
            ASSERT_NE(scm.file_list, nullptr);
            EXPECT_EQ(scm.file_list->nr_files, r.nr_files);
            // The list is made with full room, so a later message can append to it; the duplicate
            // below gets just the slots it needs.
            EXPECT_EQ(scm.file_list->file_slots, SCM_MAX_FD);
            EXPECT_EQ(scm.file_list->nr_unix, 0);
            scm_file_list* dup = scm_fp_dup(scm.file_list);
            ASSERT_NE(dup, nullptr);
            EXPECT_EQ(dup->file_slots, r.nr_files);
            // scm_destroy works on a cookie, so the duplicate is wrapped in an empty one to
            // release its own file references.
            scm_cookie d{};
            d.file_list = dup;
            scm_destroy(&d);
            scm_destroy(&scm);
        } else {
            EXPECT_EQ(scm.file_list, nullptr);
        }
        // Also covers the row where a good descriptor comes before a bad one: the file already
        // taken must be put back on failure.
        EXPECT_EQ(count_of(passed[0]), base);
    }
    // Only AF_UNIX passes files.
    socket other{};
    other.ops = &tdgram_ops;
    scm_cookie scm;
    EXPECT_EQ(send(build({{SOL_SOCKET, SCM_RIGHTS, fds_of(1)}}), &scm, &other), -EINVAL);
}

TEST_F(Scm, CredentialsNeedTheMatchingIdsOrTheCapabilities)
{
    u32 self = u32(current->tgid);
    u32 uid = from_kuid_munged(current_user_ns(), current_cred()->uid);
    u32 gid = from_kgid_munged(current_user_ns(), current_cred()->gid);
    scm_cookie scm;
    ASSERT_EQ(send(build({{SOL_SOCKET, SCM_CREDENTIALS, {self, uid, gid}}}), &scm), 0);
    EXPECT_EQ(scm.creds.pid, self);
    EXPECT_NE(scm.pid_ref, nullptr);
    scm_destroy(&scm);
    // Two words are 8 bytes of payload where credentials need exactly 12.
    EXPECT_EQ(send(build({{SOL_SOCKET, SCM_CREDENTIALS, {self, uid}}}), &scm), -EINVAL);
    // Must run before the capabilities are dropped: a foreign pid is allowed here, so the send
    // gets as far as looking it up and finds no such process.
    EXPECT_EQ(send(build({{SOL_SOCKET, SCM_CREDENTIALS, {999999, uid, gid}}}), &scm), -ESRCH);
    cred* c = prepare_creds();
    ASSERT_NE(c, nullptr);
    c->cap_effective = 0;
    const cred* old = override_creds(c);
    // Each of these sends gets one id wrong, so each check has to refuse on its own. The pid is
    // refused before any lookup, so it need not exist.
    EXPECT_EQ(send(build({{SOL_SOCKET, SCM_CREDENTIALS, {self + 1, uid, gid}}}), &scm), -EPERM);
    EXPECT_EQ(send(build({{SOL_SOCKET, SCM_CREDENTIALS, {self, uid + 1, gid}}}), &scm), -EPERM);
    EXPECT_EQ(send(build({{SOL_SOCKET, SCM_CREDENTIALS, {self, uid, gid + 1}}}), &scm), -EPERM);
    // The task runs on c until this point, so the old credentials come back before c is put.
    revert_creds(old);
    put_cred(c);
}

TEST_F(Scm, DetachInstallsWhatFitsAndReleasesTheRest)
{
    long base = count_of(passed[0]);
    const unsigned long cbuf = UMEM + 4096;
    struct row {
        // The header takes 12 bytes and each descriptor 4: 20 bytes hold two of the five, 12 hold
        // none, and 32 hold all.
        size_t room;
        unsigned flags;
        int installed;
        bool ctrunc;
    } rows[] = {
        {12 + 8, 0, 2, true},
        {12, 0, 0, true},
        {12 + 20, MSG_CMSG_CLOEXEC, 5, false},
        {64, 0, 5, false},
    };
    for (auto& r : rows) {
        scm_cookie scm;
        ASSERT_EQ(send(build({{SOL_SOCKET, SCM_RIGHTS, fds_of(5)}}), &scm), 0);
        msghdr m = {};
        m.msg_control_user = reinterpret_cast<void __user*>(cbuf);
        m.msg_control_is_user = true;
        m.msg_controllen = r.room;
        m.msg_flags = r.flags;
        scm_detach_fds(&m, &scm);
        // The list is used up whether or not everything fitted.
        EXPECT_EQ(scm.file_list, nullptr);
        EXPECT_EQ(bool(m.msg_flags & MSG_CTRUNC), r.ctrunc) << r.room;
        if (r.installed) {
            EXPECT_EQ(get<u32>(cbuf), u32(12 + 4 * r.installed));
            EXPECT_EQ(get<u32>(cbuf + 8), u32(SCM_RIGHTS));
            // The control pointer moves past what was written: 20 bytes for two descriptors, and
            // 32 for five even when the room is 64.
            EXPECT_EQ(reinterpret_cast<unsigned long>(m.msg_control), cbuf + std::min(r.room, size_t(12 + 4 * r.installed)));
            for (int i = 0; i < r.installed; i++) {
                int fd = get<int>(cbuf + 12 + 4 * unsigned(i));
                file* f = fget(unsigned(fd));
                ASSERT_NE(f, nullptr);
                file* orig = fget(unsigned(passed[size_t(i)]));
                // Installed descriptors have new numbers, so the file objects are compared; the
                // order sent is kept.
                EXPECT_EQ(f, orig);
                fput(orig);
                fput(f);
                EXPECT_EQ(cloexec(fd), bool(r.flags & MSG_CMSG_CLOEXEC));
                // The installed descriptor holds its own reference, which has to go before the
                // count can return to base.
                close_fd(unsigned(fd));
            }
        } else {
            EXPECT_EQ(reinterpret_cast<unsigned long>(m.msg_control), cbuf);
        }
        settle();
        EXPECT_EQ(count_of(passed[0]), base) << r.room;
    }
}

TEST_F(Scm, UnixReceiveSideCredentialsAndPidfdRoom)
{
    socket receiver{};
    set_bit(SOCK_PASSCRED, &receiver.flags);
    scm_cookie scm{};
    scm.creds = {7, current_cred()->uid, current_cred()->gid};
    const unsigned long cbuf = UMEM + 8192;
    msghdr m = {};
    m.msg_flags = 0;
    scm_recv_unix(&receiver, &m, &scm, 0);
    // No control buffer was given, so the credentials the receiver asked for are reported as cut
    // off.
    EXPECT_TRUE(m.msg_flags & MSG_CTRUNC);

    // Clearing the header also clears MSG_CTRUNC from the first receive, which the last check of
    // this case relies on.
    m = {};
    m.msg_control_user = reinterpret_cast<void __user*>(cbuf);
    m.msg_control_is_user = true;
    m.msg_controllen = 64;
    scm = {};
    scm.creds = {7, current_cred()->uid, current_cred()->gid};
    scm_recv_unix(&receiver, &m, &scm, 0);
    // The 12-byte header and three words: pid, uid and gid.
    EXPECT_EQ(get<u32>(cbuf), 24u);
    EXPECT_EQ(get<u32>(cbuf + 8), u32(SCM_CREDENTIALS));
    EXPECT_EQ(get<u32>(cbuf + 12), 7u);
    EXPECT_FALSE(m.msg_flags & MSG_CTRUNC);

    // A pidfd needs 16 bytes of room.
    socket pidfd_receiver{};
    set_bit(SOCK_PASSPIDFD, &pidfd_receiver.flags);
    // 12 bytes of header and a 4-byte descriptor make 16, so 15 is one byte short.
    for (size_t room : {size_t(15), size_t(16)}) {
        m = {};
        m.msg_control_user = reinterpret_cast<void __user*>(cbuf);
        m.msg_control_is_user = true;
        m.msg_controllen = room;
        scm = {};
        scm.pid_ref = get_task_pid(current, PIDTYPE_TGID);
        scm_recv_unix(&pidfd_receiver, &m, &scm, 0);
        // The pid reference is given back in both cases, with or without a descriptor made from
        // it.
        EXPECT_EQ(scm.pid_ref, nullptr);
        if (room == 15) {
            EXPECT_TRUE(m.msg_flags & MSG_CTRUNC);
        } else {
            EXPECT_FALSE(m.msg_flags & MSG_CTRUNC);
            EXPECT_EQ(get<u32>(cbuf + 8), u32(SCM_PIDFD));
            int fd = get<int>(cbuf + 12);
            file* f = fget(unsigned(fd));
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->f_op, &pidfd_fops);
            fput(f);
            close_fd(unsigned(fd));
        }
    }
}

}  // namespace
}  // namespace socktest
