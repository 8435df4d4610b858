// Control messages of a send from the input, as a program may hand them:
// parsed by `__scm_send` on an AF_UNIX socket and by `sock_cmsg_send`, with
// descriptors 3 to 6 standing open (a pipe end), closed, path-only (O_PATH)
// and an AF_UNIX socket; the files passed are then installed by
// `scm_detach_fds` into a user control buffer of the input's room (and
// close-on-exec or not). Every descriptor installed is closed again, and
// each file must end with the references it had: nothing leaked, nothing
// dropped twice.
//
// Input: a byte of room for the receive (its low bit asks for
// close-on-exec), then the control buffer itself.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/net.h>
#include <orvek/nsproxy.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/scm.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/uaccess.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

constexpr unsigned long UBASE = 0x10000000;
constexpr unsigned long USIZE = 4 * PAGE_SIZE;
unsigned long page_dir;

struct fuzz_input {
    const u8* data;
    size_t size;
};

struct fixture {
    socket* sock = nullptr;   // the sender
    file* pipe_end = nullptr;
    file* path_only = nullptr;
    file* unix_file = nullptr;
    long counts[3] = {};
};
fixture fx;

void setup(void*)
{
    fuzz::file_caches_init();
    page_dir = host_pgdir_alloc();
    if (host_user_map(page_dir, UBASE, USIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED))
        std::abort();
    if (sock_create_kern(current->nsproxy->net_ns, AF_UNIX, SOCK_DGRAM, 0, &fx.sock))
        std::abort();
    // Descriptors 0-2 are taken first, so that the four below are 3-6.
    for (int i = 0; i < 3; i++) {
        file* f = filp_open("/", O_RDONLY, 0);
        if (IS_ERR(f))
            std::abort();
        int fd = get_unused_fd_flags(0);
        if (fd < 0)
            std::abort();
        fd_install(unsigned(fd), f);
    }
    file* pipes[2];
    if (create_pipe_files(pipes, 0))
        std::abort();
    fx.pipe_end = pipes[0];
    fput(pipes[1]);
    fx.path_only = filp_open("/", O_PATH, 0);
    if (IS_ERR(fx.path_only))
        std::abort();
    socket* peer;
    if (sock_create_kern(current->nsproxy->net_ns, AF_UNIX, SOCK_DGRAM, 0, &peer))
        std::abort();
    fx.unix_file = sock_alloc_file(peer, 0, nullptr);
    if (IS_ERR(fx.unix_file))
        std::abort();
    int fd3 = get_unused_fd_flags(0), fd4 = get_unused_fd_flags(0);
    int fd5 = get_unused_fd_flags(0), fd6 = get_unused_fd_flags(0);
    if (fd3 != 3 || fd4 != 4 || fd5 != 5 || fd6 != 6)
        std::abort();
    fd_install(3, fx.pipe_end);
    put_unused_fd(4);  // 4 stays closed
    fd_install(5, fx.path_only);
    fd_install(6, fx.unix_file);
    fx.counts[0] = file_count(fx.pipe_end);
    fx.counts[1] = file_count(fx.path_only);
    fx.counts[2] = file_count(fx.unix_file);
}

void check_counts()
{
    if (file_count(fx.pipe_end) != fx.counts[0] || file_count(fx.path_only) != fx.counts[1] ||
        file_count(fx.unix_file) != fx.counts[2])
        std::abort();
}

void run(void* arg)
{
    auto* fi = static_cast<fuzz_input*>(arg);
    if (fi->size < 1)
        return;
    unsigned room = fi->data[0] & 0xfe;
    bool cloexec = fi->data[0] & 1;
    std::vector<u8> control(fi->data + 1, fi->data + fi->size);

    unsigned long saved_dir = current->thread.page_dir;
    current->thread.page_dir = page_dir;
    local_flush_tlb_all();

    msghdr m{};
    m.msg_control = control.data();
    m.msg_controllen = control.size();
    scm_cookie scm{};
    if (__scm_send(fx.sock, &m, &scm) == 0) {
        if (scm.file_list) {
            // Installed into a user control buffer of the input's room.
            msghdr r{};
            r.msg_control_is_user = true;
            r.msg_control_user = reinterpret_cast<void __user*>(UBASE);
            r.msg_controllen = room;
            r.msg_flags = cloexec ? MSG_CMSG_CLOEXEC : 0;
            std::vector<u8> zero(room, 0);
            if (copy_to_user(r.msg_control_user, zero.data(), zero.size()))
                std::abort();
            int passed = scm.file_list->nr_files;
            scm_detach_fds(&r, &scm);
            // Whatever was installed is closed again.
            cmsghdr h;
            if (copy_from_user(&h, reinterpret_cast<void __user*>(UBASE), sizeof(h)))
                std::abort();
            if (room >= sizeof(cmsghdr) && h.cmsg_len >= sizeof(cmsghdr)) {
                int n = int((h.cmsg_len - sizeof(cmsghdr)) / sizeof(int));
                if (n > passed || h.cmsg_level != SOL_SOCKET || h.cmsg_type != SCM_RIGHTS)
                    std::abort();
                std::vector<int> fds(size_t(n) + 1);
                if (n && copy_from_user(fds.data(), reinterpret_cast<void __user*>(UBASE + sizeof(cmsghdr)),
                                        size_t(n) * sizeof(int)))
                    std::abort();
                // New descriptors only (4, the closed one, is the first
                // free), each closed again.
                for (int i = 0; i < n; i++) {
                    int fd = fds[size_t(i)];
                    if (fd < 0 || fd == 3 || fd == 5 || fd == 6 || close_fd(unsigned(fd)))
                        std::abort();
                }
            }
        }
        scm_destroy(&scm);
    }
    // The socket-level messages of the same buffer.
    sockcm_cookie sockc{};
    m.msg_control = control.data();
    m.msg_controllen = control.size();
    (void)sock_cmsg_send(fx.sock->sk, &m, &sockc);

    current->thread.page_dir = saved_dir;
    local_flush_tlb_all();
    fuzz::settle();
    check_counts();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    fuzz::run_in_kernel(orvek::setup, nullptr);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
