#!/usr/bin/env bash
# The nginx TLS server block of docs/security.md, as written there but for its port and the
# certificate's paths, in front of the demo: the page and a command come through over HTTPS on a
# port other than 443; with the `$host` the page warns of, the same command is refused (403).
# Skipped (77) without nginx, openssl or curl.
# Usage: tls-proxy.test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
port=42341 tls_port=42449
nginx=$(command -v nginx || echo /usr/sbin/nginx)
for tool in "$nginx" openssl curl; do
  command -v "$tool" >/dev/null || { echo "tls-proxy test: $tool is missing: skipped"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-tls.XXXXXX")
chmod 755 "$work"
demo_pid= nginx_pid=
finish() {
  for pid in $nginx_pid $demo_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap finish EXIT
fail() { echo "tls-proxy test: $*" >&2; cat "$work"/*.log >&2 2>/dev/null || true; exit 1; }
source "$src/tests/e2e/demo-wait.sh"

# The block as the page has it.
awk '/^### Behind a TLS proxy/ { on = 1 } on && /^```nginx/ { inside = 1; next }
     inside && /^```/ { exit } inside { print }' "$src/docs/security.md" >"$work/block.conf"
grep -q 'proxy_set_header Host $http_host;' "$work/block.conf" || fail "no server block found"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=plc.example \
  -keyout "$work/plc.key" -out "$work/plc.crt" 2>/dev/null || fail "no certificate"

# nginx around it: the block, with the test's port and certificate.
proxy() { # HOST_VARIABLE
  sed -e "s|listen 443 ssl;|listen 127.0.0.1:$tls_port ssl;|" \
      -e "s|/etc/ssl/certs/plc.example.crt|$work/plc.crt|" \
      -e "s|/etc/ssl/private/plc.example.key|$work/plc.key|" \
      -e "s|proxy_set_header Host \$http_host;|proxy_set_header Host $1;|" \
      "$work/block.conf" >"$work/server.conf"
  cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $work/body; proxy_temp_path $work/proxy;
    fastcgi_temp_path $work/fastcgi; uwsgi_temp_path $work/uwsgi; scgi_temp_path $work/scgi;
    include $work/server.conf;
}
CONF
  "$nginx" -p "$work/" -c "$work/nginx.conf" -e "$work/nginx-error.log" -g 'daemon off;' &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -sk --max-time 1 -o /dev/null "https://127.0.0.1:$tls_port/" 2>/dev/null && return 0
    kill -0 "$nginx_pid" 2>/dev/null || fail "nginx ended"
    sleep 0.1
  done
  fail "nginx does not answer on $tls_port"
}
stop_proxy() {
  kill -TERM "$nginx_pid"
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
}

DEMO_ALLOWED_HOSTS=plc.example "$src/scripts/demo" "$build" >"$work/demo.log" 2>&1 &
demo_pid=$!
wait_for_demo "$work/demo.log" "$demo_pid"

url=https://plc.example:$tls_port
through() { # CURL ARGS...
  curl -sk --max-time 10 --resolve "plc.example:$tls_port:127.0.0.1" "$@"
}
command_status() {
  through -o "$work/reply" -w '%{http_code}' -H "Origin: $url" -H 'Sec-Fetch-Site: same-origin' \
    -H 'Content-Type:' --data-binary AB "$url/Velmora"
}

proxy '$http_host'
through "$url/" | grep -q 'T-101 Buffer tank' || fail "the page does not come through"
[ "$(command_status)" = 200 ] || fail "the command was refused through the proxy"
[ "$(cat "$work/reply")" = '|50000|0|1|false|' ] || fail "the command's reply: $(cat "$work/reply")"
stop_proxy

proxy '$host'
[ "$(command_status)" = 403 ] || fail "with \$host on port $tls_port a command was not refused"
echo "tls-proxy test passed"
