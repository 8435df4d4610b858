# The device core's private header is in net/core; the tests run on the test
# NIC and can refuse allocations (the fault-injection wraps, plus the
# kvmalloc entry that device records and queue arrays come from) and XDP
# receive-queue registrations.
list(APPEND private_dirs net/core)
list(APPEND extra_libs orvek_test_nic)
include(${CMAKE_CURRENT_LIST_DIR}/../../lib/fault_inject.cmake)
list(APPEND extra_libs
  -Wl,--wrap=_ZN5orvek13kvmalloc_nodeEjNS_5gfp_tEi
  -Wl,--wrap=_ZN5orvek16xdp_rxq_info_regEPNS_12xdp_rxq_infoEPNS_10net_deviceEjj)
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek13bitmap_zallocEjNS_5gfp_tE)
# The queue-count tests record discipline resets and refuse queue
# directory changes.
list(APPEND extra_libs
  -Wl,--wrap=_ZN5orvek11qdisc_resetEPNS_5QdiscE
  -Wl,--wrap=_ZN5orvek28netdev_queue_update_kobjectsEPNS_10net_deviceEii)
# The interface request tests record module requests.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek14request_moduleEPKcz)
# The program sets its own RAM beside its image (main.cpp), which no
# shared program could give only to these tests.
set(own_program TRUE)
