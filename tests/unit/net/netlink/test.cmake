# The netlink core's private header is in net/netlink; the socket tests'
# fixture (simulated user memory) is shared.
list(APPEND private_dirs net/netlink)
list(APPEND extra_libs orvek_test_nic)
# The module requests of socket creation and of the controller's lookups
# are recorded instead of run.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek14request_moduleEPKcz)
# The page allocator can be made to refuse blocks of more than one page.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek13__alloc_pagesENS_5gfp_tEjiPv)
# The taps' captures are read back by the protocol analyser.
find_program(ORVEK_TSHARK tshark REQUIRED)
set_source_files_properties("${dir}/tap_test.cpp" PROPERTIES COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
