#!/bin/sh
# A NAT lab of network namespaces for hole punching between real kernel NATs:
#
#   INTERNET (P-i): bridge with 11.0.0.254/24 and the services
#     10.99.0.1:7000  the test rendezvous server (QUIC)
#     10.99.0.2:3478  coturn, STUN only
#     10.99.0.3:3478  coturn, STUN only
#   ROUTER N (P-rN): "wan" 11.0.0.N on the bridge, "lan" bridge 192.168.N.1/24,
#     masquerading the LAN as a cone or a symmetric NAT, optionally with
#     miniupnpd (UPnP IGD on 192.168.N.1:5555, NAT-PMP and PCP on 5351)
#   HOST (P-NAME): "eth0" 192.168.N.(10+k)/24 behind router N, or
#     11.0.0.(100+k)/24 straight on the internet bridge ("public")
#
# 11.0.0.0/24 is an unreserved range that exists only here; the services sit
# on private addresses so that numeric-address rules for configured servers
# hold as they would in a deployment.
#
# usage:
#   nat_lab.sh up PREFIX DIR [RENDEZVOUS_PROGRAM]   the internet namespace,
#     with its services when RENDEZVOUS_PROGRAM is given
#   nat_lab.sh router PREFIX DIR N cone|symmetric [upnp]   (N from 1 to 9)
#   nat_lab.sh host PREFIX DIR NAME N|public       prints the host's address
#   nat_lab.sh shape PREFIX DIR N DELAY_MS LOSS_PERCENT WIRE_PROGRAM
#     router N's link to the internet delays every frame by DELAY_MS each way
#     and loses LOSS_PERCENT of them each way (through the wire program)
#   nat_lab.sh shrink PREFIX DIR N BYTES silent|icmp
#     router N stops passing IP packets longer than BYTES from the internet to
#     its LAN: dropped without a word as they arrive, or refused with ICMP
#     "fragmentation needed", as a tunnel or a smaller link on the way would
#   nat_lab.sh blackout PREFIX DIR N on|off
#     router N forwards nothing at all (on) until told otherwise (off)
#   nat_lab.sh down PREFIX DIR
# PREFIX names the namespaces (keep it at most 8 characters); DIR holds the
# configuration, logs and pid files; the rendezvous server's first line
# ("listening ... fingerprint ...") is in DIR/rendezvous.out. Needs root.
set -eu
. "$(dirname "$0")/lab_common.sh"
cmd=$1
P=$2
D=$3
NET=${P}-i

up() {
  mkdir -p "$D"
  ip netns add "$NET"
  ip -n "$NET" link set lo up
  ip -n "$NET" link add wan0 type bridge
  ip -n "$NET" addr add 11.0.0.254/24 dev wan0
  for a in 10.99.0.1 10.99.0.2 10.99.0.3; do ip -n "$NET" addr add "$a/24" dev wan0; done
  ip -n "$NET" link set wan0 up
  [ -n "$1" ] || return 0

  lab_start_stun "$NET" "$D" stun1 10.99.0.2
  lab_start_stun "$NET" "$D" stun2 10.99.0.3
  mkdir -p "$D/rendezvous"
  ip netns exec "$NET" "$1" --listen 10.99.0.1:7000 --identity "$D/rendezvous" > "$D/rendezvous.out" 2> "$D/rendezvous.log" &
  echo $! > "$D/rendezvous.pid"

  lab_wait "lab services" "$D/stun1.log $D/stun2.log $D/rendezvous.log" sh -c \
    "ip netns exec $NET ss -lun | grep -q '10.99.0.2:3478 ' && ip netns exec $NET ss -lun | grep -q '10.99.0.3:3478 ' && grep -q '^listening' $D/rendezvous.out"
}

# A veth pair made straight inside the two namespaces, so the names only
# need to be unique there.
link() {
  ip link add "$2" netns "$1" type veth peer name "$4" netns "$3"
}

router() {
  n=$1
  mode=$2
  ns=${P}-r$n
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  link "$ns" wan "$NET" "r$n"
  ip -n "$NET" link set "r$n" master wan0
  ip -n "$NET" link set "r$n" up
  ip -n "$ns" addr add "11.0.0.$n/24" dev wan
  ip -n "$ns" link set wan up
  ip -n "$ns" route add default via 11.0.0.254
  ip -n "$ns" link add lan type bridge
  ip -n "$ns" addr add "192.168.$n.1/24" dev lan
  ip -n "$ns" link set lan up
  ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1
  lab_router_nft "$D/r$n.nft" wan "$mode"
  ip netns exec "$ns" nft -f "$D/r$n.nft"
  if [ "${3:-}" = upnp ]; then
    mkdir -p "$D/r$n"
    lab_start_miniupnpd "$ns" "$D/r$n" wan lan "192.168.$n.0/24"
    lab_wait "miniupnpd" "$D/r$n/miniupnpd.log" sh -c "ip netns exec $ns ss -ltn | grep -q ':5555 '"
  fi
}

# The veth pair between the router and the bridge gives way to two tap
# devices of the same names joined by the wire program.
shape() {
  n=$1
  ns=${P}-r$n
  ip -n "$ns" link del wan
  "$4" "$ns" wan "$NET" "r$n" "$2" "$3" ${5:+"$5" "$6"} > "$D/wire$n.out" 2> "$D/wire$n.log" &
  echo $! > "$D/wire$n.pid"
  lab_wait "the wire of router $n" "$D/wire$n.log" grep -q '^ready' "$D/wire$n.out"
  ip -n "$NET" link set "r$n" master wan0
  ip -n "$NET" link set "r$n" up
  ip -n "$ns" addr add "11.0.0.$n/24" dev wan
  ip -n "$ns" link set wan up
  ip -n "$ns" route add default via 11.0.0.254
}

# Silently: the router's side of its internet link takes no larger frame
# (dropped as it arrives, without a word; a filter rule would see a sender's
# segmented send whole, not its datagrams). With ICMP: its LAN link is
# smaller, so what it forwards there is refused back to the sender.
shrink() {
  ns=${P}-r$1
  if [ "$3" = silent ]; then
    ip -n "$ns" link set wan mtu "$2"
  else
    ip -n "$ns" link set lan mtu "$2"
  fi
}

blackout() {
  ns=${P}-r$1
  if [ "$2" = on ]; then
    ip netns exec "$ns" nft add table inet blackout
    ip netns exec "$ns" nft 'add chain inet blackout stopped { type filter hook forward priority -20; policy drop; }'
  else
    ip netns exec "$ns" nft delete table inet blackout
  fi
}

host() {
  name=$1
  at=$2
  ns=${P}-$name
  counter="$D/hosts.$at"
  k=$(($(cat "$counter" 2>/dev/null || echo 0) + 1))
  echo "$k" > "$counter"
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  if [ "$at" = public ]; then
    addr=11.0.0.$((100 + k))
    gw=11.0.0.254
    link "$ns" eth0 "$NET" "x-$name"
    ip -n "$NET" link set "x-$name" master wan0
    ip -n "$NET" link set "x-$name" up
  else
    addr=192.168.$at.$((10 + k))
    gw=192.168.$at.1
    link "$ns" eth0 "${P}-r$at" "x-$name"
    ip -n "${P}-r$at" link set "x-$name" master lan
    ip -n "${P}-r$at" link set "x-$name" up
  fi
  ip -n "$ns" addr add "$addr/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add default via "$gw"
  echo "$addr"
}

down() {
  lab_stop_all "$D"
  for f in "$D"/r*/; do
    [ -d "$f" ] && lab_stop_all "$f"
  done
  for ns in $(ip netns list | awk '{print $1}'); do
    case "$ns" in
      "$P"-*) ip netns del "$ns" 2>/dev/null || true ;;
    esac
  done
}

case "$cmd" in
  up) up "${4:-}" ;;
  router) router "$4" "$5" "${6:-}" ;;
  host) host "$4" "$5" ;;
  shape) shape "$4" "$5" "$6" "$7" "${8:-}" "${9:-}" ;;
  shrink) shrink "$4" "$5" "$6" ;;
  blackout) blackout "$4" "$5" ;;
  down) down ;;
  *) echo "usage: $0 up|router|host|shape|shrink|blackout|down PREFIX DIR ..." >&2; exit 2 ;;
esac
