# The ethtool tests run the fake driver on the test NIC; their private
# headers are ethtool's own and the netlink core's, and the netlink tests'
# fixture (user sockets over simulated user memory) is shared.
list(APPEND private_dirs net/ethtool net/netlink)
list(APPEND extra_libs orvek_test_nic)
# Module requests of socket creation are recorded instead of run.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek14request_moduleEPKcz)
# The notifications the ioctl commands ask for are recorded on their way.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek14ethtool_notifyEPNS_10net_deviceEjPKv)
# The module EEPROM test reads an SFP bus record of its own (the PHY
# layer's private header) over an SFF-8472 image written field by field by
# a generator; the QCA808x cable tests run the Qualcomm library of that
# directory on a PHY model of the PHY tests' bus.
list(APPEND private_dirs drivers/net/phy)
set(ethtool_fixtures "${CMAKE_CURRENT_BINARY_DIR}/ethtool_fixtures")
add_custom_command(OUTPUT "${ethtool_fixtures}/module_eeprom_image.h"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${ethtool_fixtures}"
  COMMAND "${ORVEK_PYTHON3}" "${dir}/gen_module_eeprom.py" "${ethtool_fixtures}/module_eeprom_image.h"
  DEPENDS "${dir}/gen_module_eeprom.py" VERBATIM)
set_source_files_properties("${dir}/eeprom_msg_test.cpp" PROPERTIES
  INCLUDE_DIRECTORIES "${ethtool_fixtures}"
  OBJECT_DEPENDS "${ethtool_fixtures}/module_eeprom_image.h")
# Its record of module requests is the netlink tests' function, under the
# same name: a program of its own.
set(own_program TRUE)
