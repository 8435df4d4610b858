// Splicing through the system calls on the simulated board: the pipe
// fixture (tmpfs root, user memory, pipes by pipe2) with tmpfs files made and
// read back whole, and the calls with their user offsets.
#pragma once

#include <string>

#include <orvek/pagemap.h>
#include <orvek/splice.h>
#include <orvek/uio.h>

#include "fs/pipe/pipe_support.h"
#include "lib/user_memory.h"

namespace splicetest {

using namespace orvek;

// Bytes that differ from one position to the next and from one seed to
// another, so that a misplaced byte shows.
inline std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char(((i * 131 + (i >> 12) * 7 + seed * 29) >> 1) & 0xff);
    return s;
}

class SpliceTest : public pipetest::PipeTest {
protected:
    // User memory the offsets of a call live in, after the data area.
    static constexpr unsigned long OFF_IN = UMEM + UMEM_SIZE - 64;
    static constexpr unsigned long OFF_OUT = UMEM + UMEM_SIZE - 32;

    // A tmpfs file filled with bytes, then opened with flags; its
    // descriptor.
    int make_file(const std::string& name, const std::string& bytes, unsigned flags = O_RDWR)
    {
        int err = 0;
        file* f = open(name, O_RDWR | O_CREAT, &err);
        EXPECT_NE(f, nullptr) << name << " " << err;
        if (!f)
            return -1;
        loff_t pos = 0;
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = kernel_write(f, bytes.data() + done, bytes.size() - done, &pos);
            EXPECT_GT(n, 0);
            if (n <= 0)
                break;
            done += size_t(n);
        }
        if (flags != O_RDWR) {
            fput(f);
            f = open(name, flags, &err);
            EXPECT_NE(f, nullptr) << name << " " << err;
            if (!f)
                return -1;
        }
        return install(f);
    }

    // Gives the task an address space of its own with the user memory as
    // anonymous memory in it, as page pinning needs (vmsplice).
    void use_address_space()
    {
        libtest::make_address_space_caches();
        mm_ = mm_alloc();
        ASSERT_NE(mm_, nullptr);
        saved_mm_ = current->mm;
        saved_active_mm_ = current->active_mm;
        current->mm = current->active_mm = mm_;
        current->thread.page_dir = reinterpret_cast<unsigned long>(mm_->pgd);
        local_flush_tlb_all();
        vm_area_struct* vma = vm_area_alloc(mm_);
        ASSERT_NE(vma, nullptr);
        vma->vm_start = UMEM;
        vma->vm_end = UMEM + UMEM_SIZE;
        vma->vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
        vma->vm_ops = nullptr;
        vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
        mmap_write_lock(mm_);
        int err = insert_vm_struct(mm_, vma);
        mmap_write_unlock(mm_);
        ASSERT_EQ(err, 0);
        ASSERT_EQ(__mm_populate(UMEM, UMEM_SIZE, 0), 0);
        lru_add_drain();
    }
    void TearDown() override
    {
        if (mm_) {
            // Pipes still holding user pages let them go first.
            for (int fd : fds)
                close_fd(unsigned(fd));
            fds.clear();
            settle();
            current->mm = saved_mm_;
            current->active_mm = saved_active_mm_;
            current->thread.page_dir = pgdir;
            local_flush_tlb_all();
            mmput(mm_);
            mm_ = nullptr;
        }
        PipeTest::TearDown();
    }
    mm_struct* mm_ = nullptr;
    mm_struct* saved_mm_ = nullptr;
    mm_struct* saved_active_mm_ = nullptr;
    // The whole content of the file at fd.
    static std::string contents(int fd)
    {
        file* f = file_at(fd);
        std::string out(size_t(file_inode(f)->i_size), '\0');
        loff_t pos = 0;
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = kernel_read(f, out.data() + done, out.size() - done, &pos);
            EXPECT_GT(n, 0);
            if (n <= 0)
                break;
            done += size_t(n);
        }
        return out;
    }

    // splice with optional offsets (-1: none), which are read back after.
    long splice(int in, loff_t* off_in, int out, loff_t* off_out, size_t len, unsigned flags)
    {
        if (off_in)
            put_val<loff_t>(OFF_IN, *off_in);
        if (off_out)
            put_val<loff_t>(OFF_OUT, *off_out);
        long r = call(sys_splice, unsigned(in), off_in ? OFF_IN : 0, unsigned(out), off_out ? OFF_OUT : 0, len,
                      flags);
        if (off_in)
            *off_in = get_val<loff_t>(OFF_IN);
        if (off_out)
            *off_out = get_val<loff_t>(OFF_OUT);
        return r;
    }
    long tee(int in, int out, size_t len, unsigned flags) { return call(sys_tee, unsigned(in), unsigned(out), len, flags); }

    // A segment of user memory, and an array of them at UMEM.
    static iovec seg(unsigned long at, size_t n)
    {
        iovec v{};
        v.iov_base = reinterpret_cast<void __user*>(at);
        v.iov_len = n;
        return v;
    }
    static void put_segs(iovec a) { put_val<iovec>(UMEM, a); }
    static void put_segs(iovec a, iovec b)
    {
        put_val<iovec>(UMEM, a);
        put_val<iovec>(UMEM + sizeof(iovec), b);
    }

    static pipe_info* pipe_of(int fd) { return get_pipe_info(file_at(fd), false); }
    static unsigned occupancy(int fd)
    {
        pipe_info* p = pipe_of(fd);
        return pipe_occupancy(p->head, p->tail);
    }
    int pending(int fd)
    {
        int n = -1;
        EXPECT_EQ(fionread(fd, &n), 0);
        return n;
    }
};

}  // namespace splicetest
