# Shell helpers shared by the namespace labs; sourced, never run. Every
# process a lab starts leaves a pid file in the lab's folder, so taking the
# lab down ends exactly those processes and nothing else.

# lab_stop_all DIR: ends every process with a pid file in DIR (TERM, then
# KILL after 5 s).
lab_stop_all() {
  for f in "$1"/*.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    kill "$pid" 2>/dev/null || true
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$f"
  done
}

# lab_router_nft FILE WAN MODE: the rule set of a NAT router whose outside
# interface is WAN, with the chains miniupnpd fills. MODE "cone" keeps one
# mapping per inside socket whatever the destination (and the port when it
# is free); "symmetric" maps every destination to a port of its own. New
# packets from outside to the router itself are dropped: otherwise a peer's
# first packet arriving before our own outgoing one takes the mapping's
# port in conntrack, and the outgoing one is mapped to another port.
lab_router_nft() {
  case "$3" in
    cone) masq="masquerade" ;;
    symmetric) masq="masquerade random" ;;
    *) echo "unknown NAT mode: $3" >&2; return 2 ;;
  esac
  cat > "$1" <<NFT
table inet filter {
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "$2" ct state new drop
  }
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
    oifname "$2" $masq
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
NFT
}

# lab_start_miniupnpd NS DIR EXT_IF LAN_IF LAN_NET: miniupnpd in NS (UPnP IGD
# on LAN_IF port 5555, NAT-PMP and PCP on 5351), mapping for LAN_NET only.
lab_start_miniupnpd() {
  cat > "$2/miniupnpd.conf" <<CONF
ext_ifname=$3
listening_ip=$4
http_port=5555
enable_natpmp=yes
enable_upnp=yes
secure_mode=yes
system_uptime=no
min_lifetime=120
max_lifetime=86400
lease_file=$2/upnp.leases
uuid=3b6c1a52-8f0e-4d8e-9d55-0f1b2c3d4e5f
allow 1024-65535 $5 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  # A pid file of its own: labs of parallel tests must not see each other.
  ip netns exec "$1" miniupnpd -d -P "$2/miniupnpd.self.pid" -f "$2/miniupnpd.conf" > "$2/miniupnpd.log" 2>&1 &
  echo $! > "$2/miniupnpd.pid"
}

# lab_start_stun NS DIR NAME ADDR: a STUN-only coturn on ADDR:3478 in NS.
lab_start_stun() {
  mkdir -p "$2/$3"
  ip netns exec "$1" turnserver -n --stun-only -L "$4" --listening-port 3478 --no-cli --no-tls --no-dtls \
    --pidfile "$2/$3/turn.pid" --userdb "$2/$3/turndb" \
    --log-file stdout --simple-log > "$2/$3.log" 2>&1 &
  echo $! > "$2/$3.pid"
}

# lab_wait WHAT LOGS CMD...: waits up to 10 s for CMD to succeed; else shows
# the files LOGS (one word, space separated) and fails.
lab_wait() {
  what=$1
  logs=$2
  shift 2
  i=0
  until "$@"; do
    i=$((i + 1))
    if [ $i -gt 100 ]; then
      echo "$what did not start" >&2
      # shellcheck disable=SC2086
      cat $logs >&2 || true
      return 1
    fi
    sleep 0.1
  done
}
