# The shell script of the boot-loader seed check: /chosen lost "rng-seed"
# once the random generator took it, before any program could read it.
ls /proc/device-tree/chosen | while read -r entry; do
  echo "rng-seed-gone: /chosen has $entry"
done
if [ -e /proc/device-tree/chosen/rng-seed ]; then
  echo "rng-seed-gone: the seed is readable"
fi
echo "rng-seed-gone: done"
exec /sbin/reboot
