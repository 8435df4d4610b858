# The ethtool tests run the fake driver on the test NIC; their private
# headers are ethtool's own and the netlink core's, and the netlink tests'
# fixture (user sockets over simulated user memory) is shared.
list(APPEND private_dirs net/ethtool net/netlink)
list(APPEND extra_libs orvek_test_nic)
# Module requests of socket creation are recorded instead of run.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek14request_moduleEPKcz)
# The notifications the ioctl commands ask for are recorded on their way.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek14ethtool_notifyEPNS_10net_deviceEjPKv)
