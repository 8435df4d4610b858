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
# The network tools: an address on dummy0, its prefix route, an echo to it
# and a file through nc over loopback.
ip link set lo up
ip link set dummy0 up
ip addr add 10.7.0.1/24 dev dummy0
ip addr show dev dummy0 | grep -q "inet 10.7.0.1/24" && echo "milestone: ip gave dummy0 10.7.0.1/24"
ip route show | grep -q "^10.7.0.0/24 dev dummy0" && echo "milestone: ip shows the route to 10.7.0.0/24"
out=$(ping -c 1 10.7.0.1 2>&1)
case "$out" in
  *"bytes from 10.7.0.1: icmp_seq=1 "*) echo "milestone: ping 10.7.0.1 answered" ;;
  *) echo "$out" ;;
esac
nc -l 127.0.0.1 5000 > /tmp/nc.out < /dev/null &
sleep 1
nc 127.0.0.1 5000 < /etc/milestone.sh
wait
[ "$(cat /tmp/nc.out)" = "$(cat /etc/milestone.sh)" ] && echo "milestone: nc moved a file over loopback"
rmmod dummy && echo "milestone: dummy.ko unloaded"
# Magic SysRq through its /proc file: "x" is no command, so the help line is
# printed.
echo x > /proc/sysrq-trigger
echo "milestone: restarting"
exec /sbin/reboot
