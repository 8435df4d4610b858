// ethtool requests against the ethtool tests' fake driver on one Ethernet
// device: SIOCETHTOOL records of every command through simulated user memory,
// and "ethtool" generic-netlink messages from a socket that reads everything
// back. After each input no RTNL is held, the device's references are back
// where they were, and the board's memory stays flat.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/etherdevice.h>
#include <orvek/ethtool.h>
#include <orvek/genetlink.h>
#include <orvek/host/platform.h>
#include <orvek/if.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched.h>
#include <orvek/sock.h>
#include <orvek/uaccess.h>

#include "fake_driver.h"
#include "fuzz_boot.h"
#include "netlink_fuzz.h"

namespace orvek {
extern genl_family ethtool_genl_family;

namespace {

constexpr unsigned long UBASE = 0x20000000;
constexpr unsigned long USIZE = 16 * 4096;

net_device* dev;
socket* user;
unsigned long page_dir;
int base_refs;

const net_device_ops fuzz_ops = {};

void fake_defaults()
{
    ethtest::reset_fake();
    ethtest::fake_state& st = ethtest::fake().st;
    st.ks.base.speed = 1000;
    st.ks.base.autoneg = AUTONEG_ENABLE;
    for (unsigned b : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 13u})
        ethtool_link_mode_set_bit(b, st.ks.link_modes.supported);
    st.channels = {0, 4, 4, 1, 8, 0, 0, 0, 4};
    st.ring = {0, 1024, 0, 0, 1024, 256, 0, 0, 256};
    st.wol.supported = WAKE_MAGIC;
    st.rules = {{1, TCP_V4_FLOW, 2}};
    st.modinfo.eeprom_len = 256;
    // The board has no tick here: identification must not sleep.
    ethtest::fake().fail[ethtest::slot::set_phys_id] = -EIO;
}

void setup(void*)
{
    fake_defaults();
    dev = alloc_etherdev(0);
    if (!dev)
        std::abort();
    dev->netdev_ops = &fuzz_ops;
    dev->ethtool_ops = &ethtest::fake().ops;
    dev->hw_features = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO | NETIF_F_GRO | NETIF_F_RXCSUM;
    dev->features = dev->wanted_features = dev->hw_features;
    if (register_netdev(dev))
        std::abort();
    rtnl_lock();
    if (dev_open(dev, nullptr))
        std::abort();
    rtnl_unlock();
    base_refs = netdev_refcnt_read(dev);
    page_dir = host_pgdir_alloc();
    if (host_user_map(page_dir, UBASE, USIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED))
        std::abort();
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &user))
        std::abort();
    netlink_sockaddr a = {AF_NETLINK, 0, 0, 0};
    if (kernel_bind(user, reinterpret_cast<sockaddr*>(&a), sizeof(a)))
        std::abort();
    int one = 1;
    user->ops->setsockopt(user, SOL_NETLINK, NETLINK_EXT_ACK, KERNEL_SOCKPTR(&one), sizeof(one));
}

struct fuzz_input {
    const u8* data;
    size_t size;
};

// Byte 0 even: byte 1 is the command word and the rest the record after it
// in user memory; odd: the rest are netlink messages, the first addressed
// to the family.
void run_ioctl(const std::vector<u8>& buf)
{
    std::vector<u8> rec(USIZE, 0);
    if (buf.size() >= 2)
        rec[0] = buf[1];
    if (buf.size() > 2)
        std::memcpy(rec.data() + 4, buf.data() + 2, std::min(buf.size() - 2, rec.size() - 4));
    current->thread.page_dir = page_dir;
    local_flush_tlb_all();
    if (copy_to_user(reinterpret_cast<void __user*>(UBASE), rec.data(), rec.size()))
        std::abort();
    ifreq ifr;
    std::memset(&ifr, 0, sizeof(ifr));
    std::strncpy(ifr.ifr_name, dev->name, sizeof(ifr.ifr_name) - 1);
    dev_ethtool(&init_net, &ifr, reinterpret_cast<void __user*>(UBASE));
    current->thread.page_dir = 0;
    local_flush_tlb_all();
}

void run_netlink(std::vector<u8> buf)
{
    if (buf.size() >= 6) {
        u16 type = u16(ethtool_genl_family.id);
        std::memcpy(buf.data() + 4, &type, 2);
    }
    unsigned requests = fuzz::count_requests(buf.data(), buf.size());
    kvec v = {buf.data(), buf.size()};
    msghdr m{};
    netlink_sockaddr to = {AF_NETLINK, 0, 0, 0};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    kernel_sendmsg(user, &m, &v, 1, buf.size());
    if (fuzz::read_back(user) > requests)
        std::abort();
}

void run(void* arg)
{
    auto* input = static_cast<fuzz_input*>(arg);
    if (!input->size)
        return;
    fake_defaults();
    std::vector<u8> buf(input->data + 1, input->data + input->size);
    if (input->data[0] & 1)
        run_netlink(buf);
    else
        run_ioctl(std::vector<u8>(input->data, input->data + input->size));
    // Link-watch events (the self test's testing state) hold a reference
    // until they run; the board here has no workqueue tick to run them.
    linkwatch_run_queue();
    fuzz::settle();
    if (rtnl_is_locked() || netdev_refcnt_read(dev) != base_refs)
        std::abort();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
