// A listener on the uevent netlink socket of the initial network namespace
// (protocol 15, group 1), as a device manager listens: the messages of the
// events broadcast since the last look, each as it arrived.
#pragma once

#include <string>
#include <vector>

#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink_abi.h>

namespace test_support {

class uevent_listener {
public:
    uevent_listener()
    {
        if (orvek::sock_create_kern(&orvek::init_net, orvek::AF_NETLINK, orvek::SOCK_RAW,
                                    orvek::NETLINK_KOBJECT_UEVENT, &sock_))
            sock_ = nullptr;
        orvek::netlink_sockaddr a = {orvek::AF_NETLINK, 0, 0, 1};
        if (sock_ && orvek::kernel_bind(sock_, reinterpret_cast<orvek::sockaddr*>(&a), sizeof(a))) {
            orvek::sock_release(sock_);
            sock_ = nullptr;
        }
    }
    ~uevent_listener()
    {
        if (sock_)
            orvek::sock_release(sock_);
    }
    uevent_listener(const uevent_listener&) = delete;
    uevent_listener& operator=(const uevent_listener&) = delete;
    bool ok() const { return sock_ != nullptr; }
    // Every message waiting, oldest first.
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        std::string buf(4096, '\0');
        while (sock_) {
            orvek::kvec v = {buf.data(), buf.size()};
            orvek::msghdr m{};
            int n = orvek::kernel_recvmsg(sock_, &m, &v, 1, buf.size(), orvek::MSG_DONTWAIT);
            if (n < 0)
                break;
            out.emplace_back(buf.data(), size_t(n));
        }
        return out;
    }

private:
    orvek::socket* sock_ = nullptr;
};

// The variables of one message, split at its NULs (the first is the
// "ACTION@DEVPATH" header).
inline std::vector<std::string> uevent_variables(const std::string& message)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < message.size()) {
        size_t end = message.find('\0', at);
        if (end == std::string::npos)
            end = message.size();
        out.push_back(message.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The variables of each change event of the subsystem among the messages.
inline std::vector<std::vector<std::string>> uevent_changes(const std::vector<std::string>& messages,
                                                            const std::string& subsystem)
{
    std::vector<std::vector<std::string>> out;
    for (const std::string& m : messages) {
        std::vector<std::string> v = uevent_variables(m);
        bool change = false, ours = false;
        for (const std::string& s : v) {
            change |= s == "ACTION=change";
            ours |= s == "SUBSYSTEM=" + subsystem;
        }
        if (change && ours)
            out.push_back(v);
    }
    return out;
}

}  // namespace test_support
