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
cmd=$1
P=$2
D=$3
LAN=${P}-l
RTR=${P}-r
WAN=${P}-w

down() {
  for f in "$D"/*.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    kill "$pid" 2>/dev/null || true
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$f"
  done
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

  # The chains miniupnpd fills, plus masquerading on the WAN side.
  cat > "$D/router.nft" <<NFT
table inet filter {
  chain forward {
    type filter hook forward priority 0; policy accept;
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "${P}c" masquerade
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
NFT
  ip netns exec "$RTR" nft -f "$D/router.nft"

  cat > "$D/miniupnpd.conf" <<CONF
ext_ifname=${P}c
listening_ip=${P}b
http_port=5555
enable_natpmp=yes
enable_upnp=yes
secure_mode=yes
system_uptime=no
min_lifetime=120
max_lifetime=86400
lease_file=$D/upnp.leases
uuid=3b6c1a52-8f0e-4d8e-9d55-0f1b2c3d4e5f
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  # A pid file of its own: labs of parallel tests must not see each other.
  ip netns exec "$RTR" miniupnpd -d -P "$D/miniupnpd.self.pid" -f "$D/miniupnpd.conf" > "$D/miniupnpd.log" 2>&1 &
  echo $! > "$D/miniupnpd.pid"
  ip netns exec "$WAN" turnserver --stun-only -L 10.99.0.2 --listening-port 3478 --no-cli --no-tls --no-dtls \
    --log-file stdout --simple-log > "$D/turnserver.log" 2>&1 &
  echo $! > "$D/turnserver.pid"

  # Ready when both listen.
  i=0
  until ip netns exec "$RTR" ss -ltn | grep -q ':5555 ' && ip netns exec "$WAN" ss -lun | grep -q '10.99.0.2:3478 '; do
    i=$((i + 1))
    if [ $i -gt 100 ]; then
      echo "lab peers did not start" >&2
      cat "$D/miniupnpd.log" "$D/turnserver.log" >&2 || true
      exit 1
    fi
    sleep 0.1
  done
}

case "$cmd" in
  up) up ;;
  down) down ;;
  *) echo "usage: $0 up|down PREFIX DIR" >&2; exit 2 ;;
esac
