// The exports of the driver model and device tree, TTY and serial, GPIO and
// regulators, PCI and the device classes.
//
// Like the rest of the table (exports.cpp) the entries are placed by the
// link; unlike it, nothing refers to this file, so that a host program that
// takes from the kernel library only what it calls does not link every
// exporter. The board and the host programs that hold the whole library
// have them all.
#include <orvek/attribute_container.h>
#include <orvek/export.h>
#include <orvek/fsl_qe.h>
#include <orvek/fwnode.h>
#include <orvek/kobject.h>
#include <orvek/of.h>
#include <orvek/platform_device.h>
#include <orvek/regulator_consumer.h>
#include <orvek/regulator_driver.h>
#include <orvek/serial_8250.h>
#include <orvek/serial_core.h>
#include <orvek/serial_mctrl_gpio.h>
#include <orvek/sysrq.h>
#include <orvek/transport_class.h>
#include <orvek/tty.h>
#include <orvek/tty_driver.h>
#include <orvek/tty_ldisc.h>
#include <orvek/usb/hcd_pci_quirks.h>

namespace orvek {

// Driver model and device tree.
EXPORT_SYMBOL(anon_transport_class_register);
// The anonymous form is for a class that has no attributes of its own to show. It has its own
// unregister entry, and the two kinds must not be mixed.
EXPORT_SYMBOL(anon_transport_class_unregister);
EXPORT_SYMBOL(attribute_container_add_attrs);
EXPORT_SYMBOL(attribute_container_add_class_device);
EXPORT_SYMBOL(attribute_container_add_device);
EXPORT_SYMBOL(attribute_container_class_device_del);
EXPORT_SYMBOL(attribute_container_classdev_to_container);
EXPORT_SYMBOL(attribute_container_device_trigger);
// The safe form takes an undo callback as well. If the callback fails on one container, the undo
// is run for the containers already handled, which the plain trigger does not do.
EXPORT_SYMBOL(attribute_container_device_trigger_safe);
EXPORT_SYMBOL(attribute_container_find_class_device);
EXPORT_SYMBOL(attribute_container_register);
EXPORT_SYMBOL(attribute_container_remove_attrs);
EXPORT_SYMBOL(attribute_container_remove_device);
EXPORT_SYMBOL(attribute_container_unregister);
EXPORT_SYMBOL(firmware_kobj);
EXPORT_SYMBOL(fw_devlink_purge_absent_suppliers);
// of_chosen and of_root are variables, so an importer is bound to their address and sees the value
// of the moment, not one fixed at load time. Both can be null when the machine was started without
// a device tree, so test before use.
EXPORT_SYMBOL(of_chosen);
EXPORT_SYMBOL(of_fwnode_ops);
EXPORT_SYMBOL(of_root);
EXPORT_SYMBOL(platform_bus_type);
// Name order hides the life cycle of the transport entries. A device goes through setup, add and
// configure on the way up, and through remove and destroy on the way down. Destroy comes last
// because it lets go of what setup prepared.
EXPORT_SYMBOL(transport_add_device);
EXPORT_SYMBOL(transport_class_register);
EXPORT_SYMBOL(transport_class_unregister);
EXPORT_SYMBOL(transport_configure_device);
EXPORT_SYMBOL(transport_destroy_device);
EXPORT_SYMBOL(transport_remove_device);
EXPORT_SYMBOL(transport_setup_device);

// TTY, serial and character devices.
EXPORT_SYMBOL(early_serial_setup);
EXPORT_SYMBOL(fsl8250_handle_irq);
EXPORT_SYMBOL(handle_sysrq);
EXPORT_SYMBOL(mctrl_gpio_disable_irq_wake);
// The no_sync form does not wait for a running interrupt handler, so it suits a caller that holds
// the port lock. The sync form waits, and would deadlock there if the handler wanted the same
// lock.
EXPORT_SYMBOL(mctrl_gpio_disable_ms_no_sync);
EXPORT_SYMBOL(mctrl_gpio_disable_ms_sync);
EXPORT_SYMBOL(mctrl_gpio_enable_irq_wake);
EXPORT_SYMBOL(mctrl_gpio_enable_ms);
EXPORT_SYMBOL(mctrl_gpio_free);
EXPORT_SYMBOL(mctrl_gpio_get);
EXPORT_SYMBOL(mctrl_gpio_init);
EXPORT_SYMBOL(mctrl_gpio_init_noauto);
EXPORT_SYMBOL(mctrl_gpio_set);
EXPORT_SYMBOL(mctrl_gpio_to_gpiod);
EXPORT_SYMBOL(n_tty_inherit_ops);
EXPORT_SYMBOL(n_tty_ioctl_helper);
// Registration ties one key to one operation, and unregister_sysrq_key at the end of this group
// needs the same pair. A module must unregister before it unloads, or the key would lead into
// memory that is gone.
EXPORT_SYMBOL(register_sysrq_key);
// The serial8250_do_ entries are the default bodies of the port operations. A driver that
// overrides an operation calls the do_ form from its own callback and adds its own steps around
// it; calling the plain operation there would come back to the override and recurse.
EXPORT_SYMBOL(serial8250_do_get_mctrl);
EXPORT_SYMBOL(serial8250_do_pm);
EXPORT_SYMBOL(serial8250_do_set_ldisc);
EXPORT_SYMBOL(serial8250_do_set_termios);
EXPORT_SYMBOL(serial8250_do_shutdown);
EXPORT_SYMBOL(serial8250_do_startup);
EXPORT_SYMBOL(serial8250_em485_config);
EXPORT_SYMBOL(serial8250_em485_destroy);
EXPORT_SYMBOL(serial8250_em485_start_tx);
EXPORT_SYMBOL(serial8250_em485_stop_tx);
EXPORT_SYMBOL(serial8250_em485_supported);
EXPORT_SYMBOL(serial8250_get_port);
EXPORT_SYMBOL(serial8250_handle_irq);
EXPORT_SYMBOL(serial8250_modem_status);
// This entry is exported into the namespace SERIAL_8250_PCI, unlike its neighbours. A module has
// to import that namespace as well as name the symbol. Turning the entry into a plain
// EXPORT_SYMBOL would open it to every module.
EXPORT_SYMBOL_NS(serial8250_pci_setup_port, SERIAL_8250_PCI);
EXPORT_SYMBOL(serial8250_read_char);
// A successful registration returns the line number, and that number is what the get_port,
// suspend_port, resume_port and unregister_port entries take. A negative return is an error and
// must not be kept as a line.
EXPORT_SYMBOL(serial8250_register_8250_port);
EXPORT_SYMBOL(serial8250_resume_port);
// Get and put have to balance on every path through a driver, error paths included. A lost put
// keeps the port powered, and one too many lets it sleep while its registers are in use.
EXPORT_SYMBOL(serial8250_rpm_get);
EXPORT_SYMBOL(serial8250_rpm_put);
EXPORT_SYMBOL(serial8250_rx_chars);
EXPORT_SYMBOL(serial8250_set_isa_configurator);
EXPORT_SYMBOL(serial8250_suspend_port);
EXPORT_SYMBOL(serial8250_tx_chars);
EXPORT_SYMBOL(serial8250_unregister_port);
EXPORT_SYMBOL(sysrq_mask);
EXPORT_SYMBOL(sysrq_toggle_support);
EXPORT_SYMBOL(tty_init_termios);
EXPORT_SYMBOL(tty_mode_ioctl);
EXPORT_SYMBOL(tty_release_struct);
EXPORT_SYMBOL(tty_save_termios);
EXPORT_SYMBOL(tty_set_termios);
EXPORT_SYMBOL(tty_standard_install);
// A template of default terminal settings. Drivers copy it into their own init settings and change
// the copy; writing to the exported object itself would alter the defaults of every other user.
EXPORT_SYMBOL(tty_std_termios);
// uart_register_driver has to succeed before a port is added with this entry. On the way out each
// port is removed first and uart_unregister_driver comes last, because the ports hang on the
// driver's state.
EXPORT_SYMBOL(uart_add_one_port);
EXPORT_SYMBOL(uart_console_device);
EXPORT_SYMBOL(uart_console_write);
EXPORT_SYMBOL(uart_get_baud_rate);
EXPORT_SYMBOL(uart_get_divisor);
EXPORT_SYMBOL(uart_get_rs485_mode);
EXPORT_SYMBOL(uart_handle_cts_change);
EXPORT_SYMBOL(uart_handle_dcd_change);
EXPORT_SYMBOL(uart_insert_char);
EXPORT_SYMBOL(uart_match_port);
EXPORT_SYMBOL(uart_parse_earlycon);
EXPORT_SYMBOL(uart_parse_options);
EXPORT_SYMBOL(uart_read_and_validate_port_properties);
EXPORT_SYMBOL(uart_read_port_properties);
EXPORT_SYMBOL(uart_register_driver);
EXPORT_SYMBOL(uart_remove_one_port);
EXPORT_SYMBOL(uart_resume_port);
EXPORT_SYMBOL(uart_set_options);
// Suspend and resume take the same driver and port and are used as a pair from the power
// management callbacks of the hardware driver.
EXPORT_SYMBOL(uart_suspend_port);
EXPORT_SYMBOL(uart_unregister_driver);
EXPORT_SYMBOL(uart_update_timeout);
EXPORT_SYMBOL(uart_write_wakeup);
EXPORT_SYMBOL(uart_xchar_out);
EXPORT_SYMBOL(unregister_sysrq_key);

// GPIO, regulators and QUICC Engine.
EXPORT_SYMBOL(qe_upload_firmware);
EXPORT_SYMBOL(rdev_get_dev);
EXPORT_SYMBOL(rdev_get_drvdata);
EXPORT_SYMBOL(rdev_get_id);
EXPORT_SYMBOL(rdev_get_regmap);
EXPORT_SYMBOL(regulator_bulk_set_supply_names);
EXPORT_SYMBOL(regulator_count_voltages);
// The two desc_list forms work from the regulator description alone, so they can be used before a
// device is registered. The plain list_voltage forms below need the registered device.
EXPORT_SYMBOL(regulator_desc_list_voltage_linear);
EXPORT_SYMBOL(regulator_desc_list_voltage_linear_range);
EXPORT_SYMBOL(regulator_disable_regmap);
EXPORT_SYMBOL(regulator_enable_regmap);
EXPORT_SYMBOL(regulator_find_closest_bigger);
// Four of the regmap helpers come as get and set pairs: bypass, current limit, voltage selector
// and pickable voltage selector. Active discharge, pull down, ramp delay and soft start have a set
// entry only. These helpers take their registers and masks from the regulator description, so a
// wrong mask there damages neighbouring bits.
EXPORT_SYMBOL(regulator_get_bypass_regmap);
EXPORT_SYMBOL(regulator_get_current_limit_regmap);
EXPORT_SYMBOL(regulator_get_drvdata);
EXPORT_SYMBOL(regulator_get_hardware_vsel_register);
EXPORT_SYMBOL(regulator_get_init_drvdata);
EXPORT_SYMBOL(regulator_get_linear_step);
EXPORT_SYMBOL(regulator_get_regmap);
EXPORT_SYMBOL(regulator_get_voltage_sel_pickable_regmap);
EXPORT_SYMBOL(regulator_get_voltage_sel_regmap);
EXPORT_SYMBOL(regulator_has_full_constraints);
EXPORT_SYMBOL(regulator_is_enabled_regmap);
EXPORT_SYMBOL(regulator_is_equal);
EXPORT_SYMBOL(regulator_list_hardware_vsel);
// Listing turns a selector into a voltage. For a linear regulator that starts at 800000 uV with a
// step of 25000 uV and a lowest selector of 0, selector 4 gives 800000 + 4 * 25000 = 900000 uV.
EXPORT_SYMBOL(regulator_list_voltage_linear);
EXPORT_SYMBOL(regulator_list_voltage_linear_range);
EXPORT_SYMBOL(regulator_list_voltage_pickable_linear_range);
EXPORT_SYMBOL(regulator_list_voltage_table);
// Mapping goes the other way from listing, from a wanted voltage range to a selector. The ascend
// form may stop at the first voltage above the range, so its table must rise with the selector;
// the iterate form looks at every selector and needs no order.
EXPORT_SYMBOL(regulator_map_voltage_ascend);
EXPORT_SYMBOL(regulator_map_voltage_iterate);
EXPORT_SYMBOL(regulator_map_voltage_linear);
EXPORT_SYMBOL(regulator_map_voltage_linear_range);
EXPORT_SYMBOL(regulator_map_voltage_pickable_linear_range);
EXPORT_SYMBOL(regulator_mode_to_status);
EXPORT_SYMBOL(regulator_set_active_discharge_regmap);
EXPORT_SYMBOL(regulator_set_bypass_regmap);
EXPORT_SYMBOL(regulator_set_current_limit_regmap);
EXPORT_SYMBOL(regulator_set_drvdata);
EXPORT_SYMBOL(regulator_set_pull_down_regmap);
EXPORT_SYMBOL(regulator_set_ramp_delay_regmap);
EXPORT_SYMBOL(regulator_set_soft_start_regmap);
EXPORT_SYMBOL(regulator_set_voltage_sel_pickable_regmap);
EXPORT_SYMBOL(regulator_set_voltage_sel_regmap);

// Device classes.
EXPORT_SYMBOL(sb800_prefetch);
EXPORT_SYMBOL(usb_amd_dev_put);
EXPORT_SYMBOL(usb_amd_hang_symptom_quirk);
EXPORT_SYMBOL(usb_amd_prefetch_quirk);
EXPORT_SYMBOL(usb_amd_pt_check_port);
EXPORT_SYMBOL(usb_amd_quirk_pll_check);
// Disable and enable are counted against each other, so each caller that disables must enable once
// when it is done. An unpaired disable would leave the power saving off for good.
EXPORT_SYMBOL(usb_amd_quirk_pll_disable);
EXPORT_SYMBOL(usb_amd_quirk_pll_enable);
EXPORT_SYMBOL(usb_asmedia_modifyflowcontrol);
EXPORT_SYMBOL(usb_disable_xhci_ports);
EXPORT_SYMBOL(usb_enable_intel_xhci_ports);
EXPORT_SYMBOL(usb_hcd_amd_remote_wakeup_quirk);

}  // namespace orvek
