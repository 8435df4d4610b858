# The tunnel packet tests read what the code built back through the
# protocol analyser.
find_program(ORVEK_TSHARK tshark REQUIRED)
file(GLOB iptunnel_test_sources "${dir}/*.cpp")
set_source_files_properties(${iptunnel_test_sources} PROPERTIES COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
