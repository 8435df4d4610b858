// Anonymous files: one shared inode on the internal file system, the name
// shown for them, the flags they keep and files with an inode of their own.
#include <orvek/anon_inodes.h>
#include <orvek/d_path.h>
#include <orvek/eventfd.h>
#include <orvek/fcntl.h>

#include "anon_support.h"

namespace anontest {
namespace {

using AnonInodeTest = AnonTest;

const file_operations plain_fops = {.release = filetest::count_release};

// The text is read from the returned pointer, not from the start of buf, and copied into a
// std::string before buf goes out of scope. An error pointer becomes the word "error", so a
// failure shows up as a mismatch with the expected name and is not dereferenced.
std::string path_of(file* f)
{
    char buf[128];
    char* p = d_path(&f->f_path, buf, sizeof(buf));
    return IS_ERR(p) ? std::string("error") : std::string(p);
}

TEST_F(AnonInodeTest, FilesShareOneInodeAndShowTheirName)
{
    const int a = do_eventfd(0, 0);
    const int b = do_eventfd(0, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    file* fa = fget(unsigned(a));
    file* fb = fget(unsigned(b));
    EXPECT_EQ(file_inode(fa), file_inode(fb));
    EXPECT_EQ(fa->f_inode->i_sb->s_magic, 0x09041934ul);
    EXPECT_EQ(fa->f_mapping, fa->f_inode->i_mapping);
    EXPECT_NE(fa->f_path.dentry, fb->f_path.dentry) << "each file has its own entry";
    EXPECT_EQ(path_of(fa), "anon_inode:[eventfd]");
    EXPECT_TRUE(fa->f_inode->i_flags & S_PRIVATE);
    fput(fa);
    fput(fb);
    close(a);
    close(b);
}

TEST_F(AnonInodeTest, FlagsKeepAccessModeAndNonBlockOnly)
{
    struct row {
        unsigned flags;
        unsigned kept;
        bool cloexec;
    };
    const row rows[] = {
        {O_RDWR, O_RDWR, false},
        {O_RDONLY | O_NONBLOCK, O_NONBLOCK, false},
        {O_WRONLY | O_APPEND | O_CLOEXEC, O_WRONLY, true},
        {O_RDWR | O_NONBLOCK | O_CLOEXEC, O_RDWR | O_NONBLOCK, true},
    };
    for (const row& r : rows) {
        // The comma operator appends the entry first and then yields it, so t points to the new
        // element and its id is that element's index.
        tracked* t = &(files_.emplace_back(), files_.back());
        t->id = int(files_.size()) - 1;
        t->test_ref = false;
        const int fd = anon_inode_getfd("[row]", &plain_fops, t, r.flags);
        ASSERT_GE(fd, 0);
        file* f = fget(unsigned(fd));
        t->f = f;
        // The third row shows both kinds of loss: O_APPEND is dropped, and O_CLOEXEC is recorded
        // in the descriptor table checked below, which leaves O_WRONLY in f_flags.
        EXPECT_EQ(f->f_flags, r.kept) << std::hex << r.flags;
        EXPECT_EQ(f->private_data, t);
        // Word 0 covers the lowest descriptors, so the shift is valid while fd is below the width
        // of an unsigned long. Closing fd in each round keeps the numbers low.
        EXPECT_EQ(bool(files_fdtable(current->files)->close_on_exec[0] & (1ul << fd)), r.cloexec) << std::hex << r.flags;
        fput(f);
        close(fd);
        settle();
        EXPECT_TRUE(t->released);
    }
}

TEST_F(AnonInodeTest, ASecureFileHasAnInodeOfItsOwn)
{
    tracked* t = &(files_.emplace_back(), files_.back());
    t->id = int(files_.size()) - 1;
    t->test_ref = false;
    // The eventfd stands for the shared inode, which FilesShareOneInodeAndShowTheirName shows to
    // carry S_PRIVATE.
    const int shared = do_eventfd(0, 0);
    const int fd = anon_inode_getfd_secure("[secure]", &plain_fops, t, O_RDWR, nullptr);
    ASSERT_GE(fd, 0);
    file* f = fget(unsigned(fd));
    file* s = fget(unsigned(shared));
    t->f = f;
    EXPECT_NE(file_inode(f), file_inode(s));
    EXPECT_EQ(file_inode(f)->i_sb, file_inode(s)->i_sb);
    EXPECT_FALSE(file_inode(f)->i_flags & S_PRIVATE);
    EXPECT_EQ(path_of(f), "anon_inode:[secure]");
    fput(f);
    fput(s);
    close(fd);
    close(shared);
}

TEST_F(AnonInodeTest, NoDescriptorLeftMeansNoFile)
{
    // With a limit of three, the loop takes every number the table may hand out, so both ways of
    // creating a file below must fail.
    set_nofile(3);
    int fds[3];
    for (int& fd : fds) {
        fd = do_eventfd(0, 0);
        ASSERT_GE(fd, 0);
    }
    EXPECT_EQ(anon_inode_getfd("[full]", &plain_fops, nullptr, O_RDWR), -EMFILE);
    EXPECT_EQ(do_eventfd(0, 0), -EMFILE);
    for (int fd : fds)
        close(fd);
}

}  // namespace
}  // namespace anontest
