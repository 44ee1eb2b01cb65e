#!/bin/sh
# A three-namespace NAT lab for port mapping against real peers:
#   LAN  (P-l) 192.168.77.2 --- 192.168.77.1 ROUTER (P-r) 11.0.0.1 --- 11.0.0.2 WAN (P-w)
# The router masquerades LAN traffic leaving its WAN side and runs miniupnpd
# (UPnP IGD on 192.168.77.1:5555, NAT-PMP and PCP on 5351). The WAN side runs
# a STUN-only coturn on the private address 10.99.0.2:3478, reached through
# the router. 11.0.0.0/24 is an unreserved range that exists only here.
#
# usage: port_mapping_lab.sh up PREFIX DIR | down PREFIX DIR
# PREFIX names the namespaces and links (keep it at most 8 characters); DIR
# holds the configuration, logs and pid files. Needs root.
set -eu
. "$(dirname "$0")/lab_common.sh"
cmd=$1
P=$2
D=$3
LAN=${P}-l
RTR=${P}-r
WAN=${P}-w

down() {
  lab_stop_all "$D"
  for ns in "$LAN" "$RTR" "$WAN"; do
    ip netns del "$ns" 2>/dev/null || true
  done
}

up() {
  mkdir -p "$D"
  ip netns add "$LAN"
  ip netns add "$RTR"
  ip netns add "$WAN"
  ip link add "${P}a" type veth peer name "${P}b"
  ip link add "${P}c" type veth peer name "${P}d"
  ip link set "${P}a" netns "$LAN"
  ip link set "${P}b" netns "$RTR"
  ip link set "${P}c" netns "$RTR"
  ip link set "${P}d" netns "$WAN"
  for ns in "$LAN" "$RTR" "$WAN"; do ip -n "$ns" link set lo up; done

  ip -n "$LAN" addr add 192.168.77.2/24 dev "${P}a"
  ip -n "$LAN" link set "${P}a" up
  ip -n "$LAN" route add default via 192.168.77.1

  ip -n "$RTR" addr add 192.168.77.1/24 dev "${P}b"
  ip -n "$RTR" link set "${P}b" up
  ip -n "$RTR" addr add 11.0.0.1/24 dev "${P}c"
  ip -n "$RTR" link set "${P}c" up
  ip -n "$RTR" route add 10.99.0.0/24 via 11.0.0.2
  ip netns exec "$RTR" sysctl -qw net.ipv4.ip_forward=1

  ip -n "$WAN" addr add 11.0.0.2/24 dev "${P}d"
  ip -n "$WAN" addr add 10.99.0.2/24 dev "${P}d"
  ip -n "$WAN" link set "${P}d" up

  lab_router_nft "$D/router.nft" "${P}c" cone
  ip netns exec "$RTR" nft -f "$D/router.nft"
  lab_start_miniupnpd "$RTR" "$D" "${P}c" "${P}b" 192.168.77.0/24
  lab_start_stun "$WAN" "$D" turnserver 10.99.0.2

  lab_wait "lab peers" "$D/miniupnpd.log $D/turnserver.log" sh -c \
    "ip netns exec $RTR ss -ltn | grep -q ':5555 ' && ip netns exec $WAN ss -lun | grep -q '10.99.0.2:3478 '"
}

case "$cmd" in
  up) up ;;
  down) down ;;
  *) echo "usage: $0 up|down PREFIX DIR" >&2; exit 2 ;;
esac
