// The host platform's test NIC: a network device with any number of queues
// whose carrier the test sets, whose every driver operation is recorded, and
// each of whose operations the test can make fail.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <orvek/netdevice.h>

namespace test_nic {

// The driver operations the test NIC fills, as recorded and as made to fail.
enum class op { init, uninit, open, stop, change_rx_flags, set_rx_mode, set_mac_address, validate_addr,
                change_mtu, change_carrier };

const char* op_name(op o);

// The driver's private state of one test NIC.
struct nic {
    // Every operation called, in order, with its argument where it has one
    // ("change_mtu 1400", "change_rx_flags 0x100").
    std::vector<std::string> calls;
    // The error an operation returns instead of doing its work (0: works).
    std::map<op, int> fail;
    // Counted calls of the destructor hook.
    int destructed = 0;
};

struct options {
    const char* name = "tnic%d";
    unsigned int txqs = 1;
    unsigned int rxqs = 1;
    unsigned int tx_queue_len = 0;  // 0: what the core gives
    bool with_ops = true;           // fill the operation table
    bool unicast_filter = false;    // IFF_UNICAST_FLT
    bool with_destructor = false;
};

// A new, unregistered test NIC (Ethernet-like: type 1, 6-byte address,
// MTU 1500 within 68..9000), or null when allocation failed.
orvek::net_device* alloc(const options& o = {});
nic& state(orvek::net_device* dev);
// The calls recorded since the last take, cleared.
std::vector<std::string> take_calls(orvek::net_device* dev);
// Sets the carrier as a PHY would.
void set_carrier(orvek::net_device* dev, bool on);

// Its operation table, for tests that compare against it.
extern const orvek::net_device_ops ops;

}  // namespace test_nic
