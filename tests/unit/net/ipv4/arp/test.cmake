# ARP runs on test NICs with data paths, against an lwIP host at the other
# end of the wire; /proc is read through the file-system tests' helpers;
# every frame ARP sends is read back by the protocol analyser.
list(APPEND private_dirs net/core net/ipv4 fs)
list(APPEND extra_libs orvek_test_nic orvek_lwip_peer)
find_program(ORVEK_TSHARK tshark REQUIRED)
file(GLOB arp_test_sources "${dir}/*_test.cpp")
set_source_files_properties(${arp_test_sources} PROPERTIES COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
