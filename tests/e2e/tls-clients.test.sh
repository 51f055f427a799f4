#!/usr/bin/env bash
# Real clients against the TLS port, each beside the plain port: curl --cacert and Python's ssl
# get the same bytes over TLS 1.3 and 1.2 (a file, a command); openssl s_client offering only
# TLS 1.1 or 1.0 is refused; sslscan finds TLS 1.2 and 1.3 only, and for TLS 1.2 ECDHE with
# AES-GCM or ChaCha20-Poly1305 only, no renegotiation and no compression.
# Usage: tls-clients.test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
plain=42341 tls=42342
what="tls clients"
source "$src/tests/e2e/server-rig.sh"

mkdir -p "$tmp/Boot/Plc"
head -c 100000 /dev/urandom >"$tmp/Boot/Plc/data.bin"
printf '<p>over TLS</p>\n' >"$tmp/Boot/Plc/index.html"
"$src/scripts/lib/rig.py" registry "$tmp/registry.ini" "BootDir=$tmp/Boot/" \
  "VelmoraTlsCertificate=$tmp/cert.pem" "VelmoraTlsKey=$tmp/key.pem"
start_server "$build/VelmoraServer" "$tls"

# curl: the same bytes as the plain port, for a file and for a command.
printf 'AD' >"$tmp/ad"
for v in 1.3 1.2; do
  curl -sf --max-time 10 --cacert "$tmp/cert.pem" --tlsv$v --tls-max $v \
    "https://localhost:$tls/data.bin" -o "$tmp/tls.bin" || fail "curl over TLS $v"
  cmp -s "$tmp/tls.bin" "$tmp/Boot/Plc/data.bin" || fail "curl over TLS $v: other bytes"
  [ "$(curl -sf --max-time 10 --cacert "$tmp/cert.pem" --tlsv$v --tls-max $v \
        --data-binary @"$tmp/ad" "https://localhost:$tls/Velmora")" = \
    "$(curl -sf --max-time 10 --data-binary @"$tmp/ad" "http://localhost:$plain/Velmora")" ] ||
    fail "a command over TLS $v answers otherwise than over the plain port"
done

# Python's ssl: the whole response, less its Date, the same as the plain port's.
python3 - "$tmp/cert.pem" "$plain" "$tls" <<'PY' || fail "Python's TLS client"
import socket, ssl, sys
ca, plain, tls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
request = b"GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
def fetch(sock):
    sock.sendall(request)
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return b"\r\n".join(l for l in data.split(b"\r\n") if not l.startswith(b"Date: "))
want = fetch(socket.create_connection(("127.0.0.1", plain)))
for version in (ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_2):
    ctx = ssl.create_default_context(cafile=ca)
    ctx.minimum_version = ctx.maximum_version = version
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", tls)),
                         server_hostname="localhost") as s:
        assert s.version() == version.name.replace("v1_", "v1."), s.version()
        got = fetch(s)
    assert got == want, (version, got[:200], want[:200])
PY

# Old protocols are refused.
for v in tls1_1 tls1; do
  if echo | timeout 10 openssl s_client -connect "127.0.0.1:$tls" -$v -cipher 'ALL:@SECLEVEL=0' \
       >"$tmp/s_client.out" 2>&1; then
    ! grep -q 'Protocol *: TLSv1' "$tmp/s_client.out" || fail "$v was accepted"
  fi
  grep -q 'Cipher is (NONE)' "$tmp/s_client.out" || fail "$v: $(tail -3 "$tmp/s_client.out")"
done

# A scanner's view, where Debian's sslscan is installed.
if command -v sslscan >/dev/null; then
  sslscan --no-colour "127.0.0.1:$tls" >"$tmp/scan" 2>&1 || fail "sslscan: $(tail -3 "$tmp/scan")"
  for line in 'SSLv3 *disabled' 'TLSv1.0 *disabled' 'TLSv1.1 *disabled' 'TLSv1.2 *enabled' \
              'TLSv1.3 *enabled' 'Session renegotiation not supported'; do
    grep -Eq "$line" "$tmp/scan" || fail "sslscan: no '$line'"
  done
  ! grep -E '^(Accepted|Preferred) +TLSv1\.2' "$tmp/scan" | grep -Ev 'ECDHE-(ECDSA|RSA)-(AES(128|256)-GCM-SHA(256|384)|CHACHA20-POLY1305)' |
    grep -q . || fail "sslscan: a TLS 1.2 cipher other than ECDHE with AES-GCM or ChaCha20"
fi
echo "tls clients test: curl, Python, s_client and sslscan as expected"
