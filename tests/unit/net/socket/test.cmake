# The sock code's private header is in net/core. Allocation failures for the
# creation tests, and the module requests of socket creation recorded.
list(APPEND private_dirs net/core fs)
list(APPEND extra_libs orvek_test_nic)
include(${CMAKE_CURRENT_LIST_DIR}/../../lib/fault_inject.cmake)
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek14request_moduleEPKcz)
# The signals of the stream helpers recorded.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek8send_sigEiPNS_11task_structEi)
