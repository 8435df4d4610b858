# The USB PHY tests' board: the simulated board with PHY and connector
# nodes, compiled by dtc.
find_program(ORVEK_DTC dtc REQUIRED)
set(usb_phy_fixtures "${CMAKE_CURRENT_BINARY_DIR}/usb_phy_fixtures")
add_custom_command(OUTPUT "${usb_phy_fixtures}/usb_phy_board.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${usb_phy_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${usb_phy_fixtures}/usb_phy_board.dtb"
    "${dir}/usb_phy_board.dts"
  DEPENDS "${dir}/usb_phy_board.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
file(GLOB usb_phy_test_sources "${dir}/*.cpp")
set_source_files_properties(${usb_phy_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_USB_PHY_FIXTURES=\"${usb_phy_fixtures}\""
  OBJECT_DEPENDS "${usb_phy_fixtures}/usb_phy_board.dtb")
