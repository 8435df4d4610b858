// Sockets at the file level: the socket record that lives in front of its
// sockfs inode, the operation tables of families and socket types, the
// kernel message header, the family registry, socket files and descriptors,
// the socket system calls and the calls kernel code makes on sockets.
//
// Locking: the family table is read without a lock and written one slot at
// a time (removal waits for a grace period). A socket's fields are guarded
// by its sock's lock once it has one; sock_fasync changes the async list
// under it.
#pragma once

#include <orvek/compiler.h>
#include <orvek/poll.h>
#include <orvek/rcupdate.h>
#include <orvek/sockptr.h>
#include <orvek/socket_abi.h>
#include <orvek/types.h>
#include <orvek/uio.h>
#include <orvek/wait.h>

namespace orvek {

struct file;
struct inode;
struct module;
struct net;
struct pt_regs;
struct sock;
struct sk_buff;
struct vm_area_struct;
struct pipe_info;
struct seq_file;
struct fasync_struct;
struct kiocb;
struct ubuf_info;
struct read_descriptor_t;
struct page;


// ---- Sizes and states -----------------------------------------------------------

constexpr unsigned SOCK_ADDR_STORAGE = 128;  // sockaddr_storage
constexpr unsigned SOCK_SEND_CTL_STACK = 32;  // on-stack control buffer of a send

// socket::state
enum socket_state : int {
    SS_FREE = 0,
    SS_UNCONNECTED = 1,
    SS_CONNECTING = 2,
    SS_CONNECTED = 3,
    SS_DISCONNECTING = 4,
};

// socket::flags bits.
constexpr unsigned SOCK_NOSPACE = 2;
constexpr unsigned SOCK_PASSCRED = 3;
constexpr unsigned SOCK_PASSSEC = 4;
constexpr unsigned SOCK_SUPPORT_ZC = 5;
constexpr unsigned SOCK_CUSTOM_SOCKOPT = 6;
constexpr unsigned SOCK_PASSPIDFD = 7;

// socket_wq::flags bits.
constexpr unsigned SOCKWQ_ASYNC_NOSPACE = 0;
constexpr unsigned SOCKWQ_ASYNC_WAITDATA = 1;

// sock_wake_async how and band values.
constexpr int SOCK_WAKE_IO = 0, SOCK_WAKE_WAITD = 1, SOCK_WAKE_SPACE = 2, SOCK_WAKE_URG = 3;
constexpr int POLL_IN_BAND = 1, POLL_OUT_BAND = 2, POLL_ERR_BAND = 4, POLL_PRI_BAND = 5;

// ---- Records ------------------------------------------------------------------------

struct sockaddr {
    u16 sa_family;
    char sa_data[14];
};

struct sockaddr_storage {
    u16 ss_family;
    alignas(4) char data[SOCK_ADDR_STORAGE - 4];
};
static_assert(sizeof(sockaddr_storage) == SOCK_ADDR_STORAGE);

// An interface request of the device ioctls (include/orvek/if.h).
struct ifreq;

// Wait queue and async-notification state of a socket.
struct socket_wq {
    waitqueue_head wait;
    fasync_struct* fasync_list;
    unsigned long flags;  // SOCKWQ_*
    rcu_head rcu;
};

struct proto_ops;

struct socket {
    int state;  // socket_state, set by the family
    u16 type;
    unsigned long flags;  // SOCK_NOSPACE ...
    struct file* file;
    struct sock* sk;
    const proto_ops* ops;
    socket_wq wq;
};

// The kernel message header of every sendmsg and recvmsg operation.
struct msghdr {
    void* msg_name;  // kernel memory, or null
    int msg_namelen;
    int msg_inq;
    iov_iter msg_iter;
    union {
        void* msg_control;
        void __user* msg_control_user;
    };
    bool msg_control_is_user : 1;
    bool msg_get_inq : 1;
    unsigned int msg_flags;
    size_t msg_controllen;
    kiocb* msg_iocb;
    ubuf_info* msg_ubuf;
    int (*sg_from_iter)(sk_buff* skb, iov_iter* from, size_t length);
};

// The user's message header (28 bytes) and a batch entry (32 bytes).
struct user_msghdr {
    u32 msg_name;
    s32 msg_namelen;
    u32 msg_iov;
    u32 msg_iovlen;
    u32 msg_control;
    u32 msg_controllen;
    s32 msg_flags;
};
static_assert(sizeof(user_msghdr) == 28);

struct mmsghdr {
    user_msghdr msg_hdr;
    u32 msg_len;
};
static_assert(sizeof(mmsghdr) == 32);

// The operations of one socket type of one family. A null slot is an
// operation not offered.
struct proto_ops {
    int family;
    module* owner;
    int (*release)(socket* sock);
    int (*bind)(socket* sock, sockaddr* addr, int len);
    int (*connect)(socket* sock, sockaddr* addr, int len, int flags);
    int (*socketpair)(socket* a, socket* b);
    int (*accept)(socket* sock, socket* newsock, int flags, bool kern);
    int (*getname)(socket* sock, sockaddr* addr, int peer);
    __poll_t (*poll)(file* f, socket* sock, poll_table* wait);
    int (*ioctl)(socket* sock, unsigned int cmd, unsigned long arg);
    int (*gettstamp)(socket* sock, void __user* userstamp, bool timeval, bool time32);
    int (*listen)(socket* sock, int backlog);
    int (*shutdown)(socket* sock, int how);
    int (*setsockopt)(socket* sock, int level, int optname, sockptr_t optval, unsigned int optlen);
    int (*getsockopt)(socket* sock, int level, int optname, char __user* optval, int __user* optlen);
    void (*show_fdinfo)(seq_file* m, socket* sock);
    int (*sendmsg)(socket* sock, msghdr* m, size_t total_len);
    int (*recvmsg)(socket* sock, msghdr* m, size_t total_len, int flags);
    int (*mmap)(file* f, socket* sock, vm_area_struct* vma);
    ssize_t (*splice_read)(socket* sock, loff_t* ppos, pipe_info* pipe, size_t len, unsigned int flags);
    void (*splice_eof)(socket* sock);
    int (*set_peek_off)(struct sock* sk, int val);
    int (*peek_len)(socket* sock);
    int (*read_sock)(struct sock* sk, read_descriptor_t* desc, int (*recv_actor)(read_descriptor_t*, sk_buff*, unsigned, size_t));
    int (*read_skb)(struct sock* sk, int (*recv_actor)(struct sock*, sk_buff*));
    int (*sendmsg_locked)(struct sock* sk, msghdr* m, size_t size);
    int (*set_rcvlowat)(struct sock* sk, int val);
};

// The state of a socket read handed to a receive actor: the bytes the
// reader still takes (count), the reader's private word and an error.
struct read_descriptor_t {
    size_t written;
    size_t count;
    union {
        char __user* buf;
        void* data;
    } arg;
    int error;
};

// One per family, static in the family's code.
struct net_proto_family {
    int family;
    int (*create)(net* net, socket* sock, int protocol, int kern);
    module* owner;
};

ORVEK_C_BEGIN

// ---- Registry ----
// 0, -ENOBUFS for a family of NPROTO or more, -EEXIST for a taken slot.
int sock_register(const net_proto_family* ops);
void sock_unregister(int family);
bool sock_is_registered(int family);
extern const char* const pf_family_names[NPROTO];

// ---- Creation and release ----
socket* sock_alloc();
int __sock_create(net* net, int family, int type, int protocol, socket** res, int kern);
int sock_create(int family, int type, int protocol, socket** res);
int sock_create_kern(net* net, int family, int type, int protocol, socket** res);
int sock_create_lite(int family, int type, int protocol, socket** res);
void sock_release(socket* sock);
void __sock_release(socket* sock, inode* ino);
// The protocol of socket(); returns it unchanged.
int update_socket_protocol(int family, int type, int protocol);

// ---- Files ----
// A file for the socket, or an error pointer (the socket is then released).
file* sock_alloc_file(socket* sock, int flags, const char* dname);
socket* sock_from_file(file* f);
// With a file reference held, or null with -EBADF / -ENOTSOCK in *err.
socket* sockfd_lookup(int fd, int* err);
socket* sockfd_lookup_light(int fd, int* err, int* fput_needed);
void __receive_sock(file* f);
int sock_sendmsg(socket* sock, msghdr* m);
int sock_recvmsg(socket* sock, msghdr* m, int flags);
int sock_wake_async(socket_wq* wq, int how, int band);
// The socket behind a sockfs inode, and the inode behind a socket.
socket* SOCKET_I(inode* ino);
inode* SOCK_INODE(socket* sock);

// ---- Ioctl hooks ----
void brioctl_set(int (*hook)(net* net, unsigned int cmd, void __user* uarg));
void vlan_ioctl_set(int (*hook)(net* net, void __user* arg));
int br_ioctl_call(net* net, unsigned int cmd, void __user* uarg);
int get_user_ifreq(ifreq* ifr, void __user** ifrdata, void __user* arg);
int put_user_ifreq(ifreq* ifr, void __user* arg);

// ---- Start-up ----
int sock_init();

// ---- Shared by the system calls and the in-kernel calls ----
int move_addr_to_kernel(void __user* uaddr, int ulen, sockaddr_storage* kaddr);
int move_addr_to_user(sockaddr_storage* kaddr, int klen, void __user* uaddr, int __user* ulen);
int __copy_msghdr(msghdr* kmsg, const user_msghdr* msg, sockaddr __user** save_addr);
int copy_msghdr_from_user(msghdr* kmsg, user_msghdr __user* umsg, sockaddr __user** save_addr, iovec** iov);
int do_sock_setsockopt(socket* sock, bool compat, int level, int optname, sockptr_t optval, int optlen);
int do_sock_getsockopt(socket* sock, bool compat, int level, int optname, sockptr_t optval, sockptr_t optlen);

// ---- System calls ----
int __sys_socket(int family, int type, int protocol);
int __sys_socketpair(int family, int type, int protocol, int __user* usockvec);
int __sys_bind(int fd, sockaddr __user* umyaddr, int addrlen);
int __sys_connect(int fd, sockaddr __user* uservaddr, int addrlen);
int __sys_listen(int fd, int backlog);
int __sys_accept4(int fd, sockaddr __user* upeer, int __user* upeer_len, int flags);
int __sys_getsockname(int fd, sockaddr __user* usockaddr, int __user* usockaddr_len);
int __sys_getpeername(int fd, sockaddr __user* usockaddr, int __user* usockaddr_len);
int __sys_sendto(int fd, void __user* buff, size_t len, unsigned int flags, sockaddr __user* addr, int addr_len);
int __sys_recvfrom(int fd, void __user* ubuf, size_t size, unsigned int flags, sockaddr __user* addr,
                   int __user* addr_len);
int __sys_shutdown(int fd, int how);
int __sys_setsockopt(int fd, int level, int optname, char __user* optval, int optlen);
int __sys_getsockopt(int fd, int level, int optname, char __user* optval, int __user* optlen);
long __sys_sendmsg(int fd, user_msghdr __user* msg, unsigned int flags);
long __sys_recvmsg(int fd, user_msghdr __user* msg, unsigned int flags);
int __sys_sendmmsg(int fd, mmsghdr __user* mmsg, unsigned int vlen, unsigned int flags);
int __sys_recvmmsg(int fd, mmsghdr __user* mmsg, unsigned int vlen, unsigned int flags, void __user* timeout64,
                   void __user* timeout32);

long sys_socketcall(pt_regs* regs);
long sys_socket(pt_regs* regs);
long sys_bind(pt_regs* regs);
long sys_connect(pt_regs* regs);
long sys_listen(pt_regs* regs);
long sys_accept(pt_regs* regs);
long sys_getsockname(pt_regs* regs);
long sys_getpeername(pt_regs* regs);
long sys_socketpair(pt_regs* regs);
long sys_send(pt_regs* regs);
long sys_sendto(pt_regs* regs);
long sys_recv(pt_regs* regs);
long sys_recvfrom(pt_regs* regs);
long sys_shutdown(pt_regs* regs);
long sys_setsockopt(pt_regs* regs);
long sys_getsockopt(pt_regs* regs);
long sys_sendmsg(pt_regs* regs);
long sys_recvmsg(pt_regs* regs);
long sys_recvmmsg_time32(pt_regs* regs);
long sys_accept4(pt_regs* regs);
long sys_sendmmsg(pt_regs* regs);
long sys_recvmmsg(pt_regs* regs);

// ---- In-kernel calls (kernel buffers, no file references) ----
int kernel_bind(socket* sock, sockaddr* addr, int addrlen);
int kernel_connect(socket* sock, sockaddr* addr, int addrlen, int flags);
int kernel_listen(socket* sock, int backlog);
int kernel_accept(socket* sock, socket** newsock, int flags);
int kernel_getsockname(socket* sock, sockaddr* addr);
int kernel_getpeername(socket* sock, sockaddr* addr);
int kernel_sock_shutdown(socket* sock, int how);
int kernel_sendmsg(socket* sock, msghdr* m, kvec* vec, size_t num, size_t len);
int kernel_sendmsg_locked(struct sock* sk, msghdr* m, kvec* vec, size_t num, size_t len);
int kernel_recvmsg(socket* sock, msghdr* m, kvec* vec, size_t num, size_t len, int flags);
u32 kernel_sock_ip_overhead(struct sock* sk);

// ---- Stubs for proto_ops slots a family does not support ----
int sock_no_bind(socket* sock, sockaddr* addr, int len);
int sock_no_connect(socket* sock, sockaddr* addr, int len, int flags);
int sock_no_socketpair(socket* a, socket* b);
int sock_no_accept(socket* sock, socket* newsock, int flags, bool kern);
int sock_no_getname(socket* sock, sockaddr* addr, int peer);
int sock_no_ioctl(socket* sock, unsigned int cmd, unsigned long arg);
int sock_no_listen(socket* sock, int backlog);
int sock_no_shutdown(socket* sock, int how);
int sock_no_sendmsg(socket* sock, msghdr* m, size_t len);
int sock_no_sendmsg_locked(struct sock* sk, msghdr* m, size_t len);
int sock_no_recvmsg(socket* sock, msghdr* m, size_t len, int flags);
int sock_no_mmap(file* f, socket* sock, vm_area_struct* vma);

ORVEK_C_END

inline size_t msg_data_left(const msghdr* m) { return iov_iter_count(&m->msg_iter); }

}  // namespace orvek
