#!/bin/bash
# One desktop session for waybar_test.py, run as an ordinary user inside dbus-run-session: sway on
# a headless output with waybar as its bar (waybar hosts the StatusNotifierWatcher), the program,
# screenshots of the bar once the item is registered, then Quit through the item's menu.
# $T is the session's folder (runtime dir, configuration, program copy); results land there.
set -u
export HOME=$T XDG_RUNTIME_DIR=$T XDG_CONFIG_HOME=$T/config
export WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1
unset DISPLAY WAYLAND_DISPLAY

waited() {  # waited SECONDS COMMAND...: true once COMMAND succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}
has_watcher() {
  gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
    -m org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher | grep -q true
}
registered() {
  item=$(unique_name) || return 1
  gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
    -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems \
    | grep -q "'$item[/']"
}
# The program's connection: the item lives under its unique bus name.
unique_name() {
  local name
  for name in $(gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
      -m org.freedesktop.DBus.ListNames | grep -o ":[0-9.]*"); do
    gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
      -m org.freedesktop.DBus.GetConnectionUnixProcessID "$name" 2>/dev/null | grep -q "uint32 $program,)" \
      && { echo "$name"; return 0; }
  done
  return 1
}

sway -c "$T/sway.conf" >"$T/sway.log" 2>&1 &
sway=$!
trap 'kill $sway 2>/dev/null' EXIT
waited 20 has_watcher || { echo "no watcher from waybar"; exit 1; }
export WAYLAND_DISPLAY=$(basename "$(ls "$T"/wayland-? | head -1)")

"$T/pellucam" >"$T/program.log" 2>&1 &
program=$!
waited 20 registered || { echo "the item did not register"; exit 1; }
# The bar draws the item once it has read the item's properties and found its icon: photograph
# it until the test has seen the icon (it creates $T/seen) or gives up.
deadline=$((SECONDS + 30))
until [ -e "$T/seen" ] || [ $SECONDS -ge $deadline ]; do
  grim "$T/bar.tmp.png" && mv "$T/bar.tmp.png" "$T/bar.png"
  sleep 0.5
done

# Quit is the menu's fourth entry, after the viewer's item, the port and a separator.
gdbus call --session -d "$item" -o /StatusNotifierItem/menu \
  -m com.canonical.dbusmenu.Event -- 4 clicked '<0>' 0 >/dev/null
wait $program
echo "status=$?"
