# The simulated board's device tree, compiled by dtc, for the programs that
# boot the host platform (unit tests, the fuzz targets that need a booted
# kernel): its path is ORVEK_HOST_DTB, built by the target orvek_host_dtb.
include_guard(GLOBAL)
find_program(ORVEK_DTC dtc REQUIRED)
set(ORVEK_HOST_DTB "${CMAKE_BINARY_DIR}/tests/host-board.dtb")
add_custom_command(OUTPUT "${ORVEK_HOST_DTB}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/tests"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -o "${ORVEK_HOST_DTB}" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts"
  COMMENT "Compiling the host board's device tree"
  VERBATIM)
add_custom_target(orvek_host_dtb DEPENDS "${ORVEK_HOST_DTB}")

# orvek_eth_board_dtb(VAR): the Ethernet controller tests' board tree
# (tests/unit/drivers/net/ethernet/eth_board.dts, with its fixture nodes of
# eTSEC controllers), compiled by dtc once per directory, into its
# eth_fixtures folder; VAR receives the blob's path.
function(orvek_eth_board_dtb var)
  set(tree "${CMAKE_SOURCE_DIR}/tests/unit/drivers/net/ethernet/eth_board.dts")
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/eth_fixtures")
  set(out "${out_dir}/eth_board.dtb")
  get_property(made DIRECTORY PROPERTY ORVEK_ETH_BOARD_DTB SET)
  if(NOT made)
    set_property(DIRECTORY PROPERTY ORVEK_ETH_BOARD_DTB "${out}")
    add_custom_command(OUTPUT "${out}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${out_dir}"
      COMMAND "${ORVEK_DTC}" -q -Wno-unit_address_vs_reg -Wno-avoid_unnecessary_addr_size -Wno-unique_unit_address
        -Wno-simple_bus_reg
        -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${out}" "${tree}"
      DEPENDS "${tree}" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()
