# Test services on loopback, in one temporary folder: a PostgreSQL 15 cluster and
# a swtpm TPM 2.0 simulator provisioned with an EK certificate. Sourced by test.sh.
# start_services exports VISTREL_TEST_PG_DSN and VISTREL_TEST_TPM_TCTI (a TCTI string
# for the simulator behind an access broker; DBUS_SESSION_BUS_ADDRESS goes with it),
# and VISTREL_TEST_TEMPLATE_DIR, a folder of this run where the test processes keep
# the migrated database files they copy (built by the first that needs one);
# stop_services stops both and removes the folder.

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# The SCRAM-SHA-256 secret of password $1 with $2 PBKDF2 rounds, as
# PostgreSQL stores it (RFC 5802, RFC 7677): a role given it as its password
# keeps it as it is.
scram_secret() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import base64, hashlib, hmac, os, sys
password, rounds = sys.argv[1].encode(), int(sys.argv[2])
salt = os.urandom(16)
salted = hashlib.pbkdf2_hmac("sha256", password, salt, rounds)
client_key = hmac.new(salted, b"Client Key", "sha256").digest()
server_key = hmac.new(salted, b"Server Key", "sha256").digest()
b64 = lambda b: base64.b64encode(b).decode()
print(f"SCRAM-SHA-256${rounds}:{b64(salt)}${b64(hashlib.sha256(client_key).digest())}:{b64(server_key)}")
PY
}

as_service_user() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

start_postgres() {
  local pgbin=/usr/lib/postgresql/15/bin
  local data="$SERVICES_DIR/pg/data" sock="$SERVICES_DIR/pg/sock"
  mkdir -p "$data" "$sock"
  local password
  password=$(head -c 18 /dev/urandom | base64 | tr -d '+/=')
  printf '%s\n' "$password" > "$SERVICES_DIR/pg/pwfile"
  [ "$(id -u)" -eq 0 ] && chown -R postgres:postgres "$SERVICES_DIR/pg"
  chmod 700 "$SERVICES_DIR/pg"
  as_service_user "$pgbin/initdb" -D "$data" -U vistrel --pwfile="$SERVICES_DIR/pg/pwfile" \
    --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$SERVICES_DIR/pg/initdb.log" 2>&1 \
    || { cat "$SERVICES_DIR/pg/initdb.log" >&2; return 1; }
  rm -f "$SERVICES_DIR/pg/pwfile"
  local port; port=$(free_port)
  as_service_user "$pgbin/pg_ctl" -D "$data" -l "$SERVICES_DIR/pg/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $sock -c fsync=off -c max_connections=400" start >/dev/null \
    || { cat "$SERVICES_DIR/pg/server.log" >&2; return 1; }
  as_service_user "$pgbin/createdb" -h "$sock" -p "$port" -U vistrel vistrel_test
  # Every connection the tests open over TCP authenticates with SCRAM, whose
  # client derives its key with as many PBKDF2 rounds as the stored secret
  # names: 4,096 by default, some 5 CPU-milliseconds a connection with
  # OpenSSL 3, paid on thousands of connections a run. The password is 18
  # random bytes and lives as long as this cluster, so a secret of 16 rounds
  # guards it as well; the tests still log in through the same SCRAM exchange.
  as_service_user "$pgbin/psql" -h "$sock" -p "$port" -U vistrel -d vistrel_test -q -v ON_ERROR_STOP=1 \
    -c "ALTER ROLE vistrel PASSWORD '$(scram_secret "$password" 16)'" >/dev/null
  PG_STARTED=1
  export VISTREL_TEST_PG_DSN="postgresql://vistrel:$password@127.0.0.1:$port/vistrel_test"
}

# swtpm's TCTI finds the control channel at the server port plus one.
free_port_pair() {
  /usr/bin/python3 - <<'PY'
import socket
while True:
    a = socket.socket(); a.bind(("127.0.0.1", 0)); port = a.getsockname()[1]
    b = socket.socket()
    try:
        b.bind(("127.0.0.1", port + 1))
    except OSError:
        a.close(); b.close(); continue
    a.close(); b.close(); print(port); break
PY
}

provision_swtpm_ek_p256() {
  local tcti=$1 dir=$2
  export TPM2TOOLS_TCTI="$tcti"
  tpm2_createek -G ecc -c "$dir/ek256.ctx" -u "$dir/ek256.pem" -f pem \
    && tpm2_flushcontext -t \
    && swtpm_cert --tpm2 --type ek --pubkey "$dir/ek256.pem" --signkey "$dir/ca/signkey.pem" \
      --issuercert "$dir/ca/issuercert.pem" --out-cert "$dir/ek256.der" --serial "$(date +%s)" \
      --days -1 --tpm-manufacturer id:00001014 --tpm-model swtpm --tpm-version id:20191023 \
      --tpm-spec-family 2.0 --tpm-spec-level 0 --tpm-spec-revision 164 --subject "CN=swtpm-ek-p256" \
    && tpm2_nvdefine 0x01C0000A -C p -s "$(stat -c %s "$dir/ek256.der")" \
      -a "ppwrite|ppread|ownerread|authread|no_da|platformcreate" \
    && tpm2_nvwrite 0x01C0000A -C p -i "$dir/ek256.der"
  local rc=$?
  unset TPM2TOOLS_TCTI
  return $rc
}

# The simulator gets the usual RSA and ECC P-384 EK certificates from swtpm_setup, and
# beside them the ECC P-256 EK and its certificate at the TCG index 0x01C0000A, which is
# where the keyring reads the EK certificate from.
start_swtpm() {
  local dir="$SERVICES_DIR/tpm"
  local state="$dir/state" ca="$dir/ca"
  mkdir -p "$state" "$ca"
  cat > "$dir/localca.conf" <<CONF
statedir = $ca
signingkey = $ca/signkey.pem
issuercert = $ca/issuercert.pem
certserial = $ca/certserial
CONF
  printf '%s\n' "--platform-manufacturer Vistrel" "--platform-version 1.0" \
    "--platform-model swtpm-test" > "$dir/localca.options"
  cat > "$dir/setup.conf" <<CONF
create_certs_tool = /usr/bin/swtpm_localca
create_certs_tool_config = $dir/localca.conf
create_certs_tool_options = $dir/localca.options
active_pcr_banks = sha256
CONF
  swtpm_setup --tpm2 --tpmstate "$state" --config "$dir/setup.conf" \
    --create-ek-cert --create-platform-cert --lock-nvram >"$dir/setup.log" 2>&1 \
    || { cat "$dir/setup.log" >&2; return 1; }
  local port; port=$(free_port_pair)
  swtpm socket --tpm2 --tpmstate dir="$state" \
    --server type=tcp,port="$port",bindaddr=127.0.0.1 \
    --ctrl type=tcp,port="$((port + 1))",bindaddr=127.0.0.1 \
    --flags not-need-init,startup-clear --pid file="$dir/swtpm.pid" \
    --log file="$dir/swtpm.log" --daemon \
    || { cat "$dir/swtpm.log" >&2; return 1; }
  for _ in $(seq 50); do [ -s "$dir/swtpm.pid" ] && break; sleep 0.1; done
  local tcti="swtpm:host=127.0.0.1,port=$port"
  if ! provision_swtpm_ek_p256 "$tcti" "$dir" >"$dir/ek256.log" 2>&1; then
    cat "$dir/ek256.log" >&2
    return 1
  fi
  # swtpm serves one connection at a time and keeps every transient object until it is
  # flushed; the access broker in front of it plays the kernel's /dev/tpmrm0: many
  # connections at once, each with its own objects, flushed when it closes. Tests of
  # parallel CTest processes and the signer's second context need exactly that.
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
  dbus-daemon --session --fork --address="$DBUS_SESSION_BUS_ADDRESS" --print-pid=1 \
    >"$dir/dbus.pid" 2>"$dir/dbus.log" || { cat "$dir/dbus.log" >&2; return 1; }
  tpm2-abrmd --session --allow-root --flush-all --dbus-name=com.vistrel.Tabrmd \
    --tcti="$tcti" >"$dir/abrmd.log" 2>&1 &
  echo $! >"$dir/abrmd.pid"
  export VISTREL_TEST_TPM_TCTI="tabrmd:bus_type=session,bus_name=com.vistrel.Tabrmd"
  for _ in $(seq 100); do
    TPM2TOOLS_TCTI="$VISTREL_TEST_TPM_TCTI" tpm2_getrandom 4 >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "tpm2-abrmd did not come up" >&2
  cat "$dir/abrmd.log" >&2
  return 1
}

stop_swtpm() {
  local pidfile
  for pidfile in abrmd.pid dbus.pid swtpm.pid; do
    if [ -s "$SERVICES_DIR/tpm/$pidfile" ]; then
      kill "$(cat "$SERVICES_DIR/tpm/$pidfile")" 2>/dev/null || true
    fi
  done
}

start_services() {
  SERVICES_DIR=$(mktemp -d -t vistrel-services.XXXXXX)
  chmod 755 "$SERVICES_DIR"
  mkdir -m 700 "$SERVICES_DIR/templates"
  export VISTREL_TEST_TEMPLATE_DIR="$SERVICES_DIR/templates"
  start_postgres
  start_swtpm
}

stop_services() {
  [ -n "${SERVICES_DIR:-}" ] || return 0
  if [ -n "${PG_STARTED:-}" ]; then
    as_service_user /usr/lib/postgresql/15/bin/pg_ctl -D "$SERVICES_DIR/pg/data" -m immediate stop >/dev/null 2>&1 || true
  fi
  stop_swtpm
  rm -rf "$SERVICES_DIR"
}
