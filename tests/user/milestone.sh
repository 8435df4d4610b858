# Run by the shell that the milestone's /init becomes. The harness checks
# each line this prints, in order.
echo "milestone: shell running"
echo "milestone: pipeline $(echo one two three | while read -r a b c; do echo "$c-$b-$a"; done)"
cat <<END
milestone: here-document with $((6 * 7))
END
n=0
for w in a b c d; do n=$((n + 1)); done
echo "milestone: loop counted $n"
echo "milestone: substitution $(echo "$(echo nested)")"
cat /proc/self/status | while read -r key value; do
  [ "$key" = "Name:" ] && echo "milestone: status name $value"
done
ls /sys/devices | while read -r entry; do
  [ "$entry" = "platform" ] && echo "milestone: /sys/devices has platform"
done
# The dummy network device module, loaded with two devices and unloaded.
insmod /lib/modules/dummy.ko numdummies=2
ls /sys/class/net | while read -r entry; do
  [ "$entry" = "dummy1" ] && echo "milestone: dummy.ko made dummy1"
done
rmmod dummy && echo "milestone: dummy.ko unloaded"
# Magic SysRq through its /proc file: "x" is no command, so the help line is
# printed.
echo x > /proc/sysrq-trigger
echo "milestone: restarting"
exec /sbin/reboot
