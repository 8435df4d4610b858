# The serial core's port registration and the engine's console set-up are
# wrapped, so that these tests see what the 8250 core asks of them; the
# device-tree glue's nodes come from a tree compiled by dtc.
set(extra_libs
  "-Wl,--wrap=_ZN5orvek17uart_add_one_portEPNS_11uart_driverEPNS_9uart_portE"
  "-Wl,--wrap=_ZN5orvek20uart_remove_one_portEPNS_11uart_driverEPNS_9uart_portE"
  "-Wl,--wrap=_ZN5orvek24serial8250_console_setupEPNS_9uart_portEPcb"
  "-Wl,--wrap=_ZN5orvek19serial8250_rx_charsEPNS_15serial8250_portEt"
  "-Wl,--wrap=_ZN5orvek19serial8250_tx_charsEPNS_15serial8250_portE")
find_program(ORVEK_DTC dtc REQUIRED)
set(s8250_dtb "${CMAKE_CURRENT_BINARY_DIR}/serial8250_of_serial.dtb")
add_custom_command(OUTPUT "${s8250_dtb}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -o "${s8250_dtb}" "${dir}/of_serial.dts"
  DEPENDS "${dir}/of_serial.dts" VERBATIM)
set_source_files_properties("${dir}/of_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_S8250_OF_DTB=\"${s8250_dtb}\""
  OBJECT_DEPENDS "${s8250_dtb}")
list(APPEND private_dirs drivers/base)
