# Test services on loopback, in one temporary folder: a PostgreSQL 15 cluster and
# a swtpm TPM 2.0 simulator provisioned with an EK certificate. Sourced by test.sh.
# start_services exports VISTREL_TEST_PG_DSN and VISTREL_TEST_TPM_TCTI;
# stop_services stops both and removes the folder.

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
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
    -o "-c listen_addresses=127.0.0.1 -p $port -k $sock -c fsync=off -c max_connections=200" start >/dev/null \
    || { cat "$SERVICES_DIR/pg/server.log" >&2; return 1; }
  as_service_user "$pgbin/createdb" -h "$sock" -p "$port" -U vistrel vistrel_test
  PG_STARTED=1
  export VISTREL_TEST_PG_DSN="postgresql://vistrel:$password@127.0.0.1:$port/vistrel_test"
}

start_swtpm() {
  local state="$SERVICES_DIR/tpm/state" ca="$SERVICES_DIR/tpm/ca"
  mkdir -p "$state" "$ca"
  cat > "$SERVICES_DIR/tpm/localca.conf" <<CONF
statedir = $ca
signingkey = $ca/signkey.pem
issuercert = $ca/issuercert.pem
certserial = $ca/certserial
CONF
  : > "$SERVICES_DIR/tpm/localca.options"
  cat > "$SERVICES_DIR/tpm/setup.conf" <<CONF
create_certs_tool = /usr/bin/swtpm_localca
create_certs_tool_config = $SERVICES_DIR/tpm/localca.conf
create_certs_tool_options = $SERVICES_DIR/tpm/localca.options
active_pcr_banks = sha256
CONF
  swtpm_setup --tpm2 --tpmstate "$state" --config "$SERVICES_DIR/tpm/setup.conf" \
    --create-ek-cert --create-platform-cert --lock-nvram >"$SERVICES_DIR/tpm/setup.log" 2>&1 \
    || { cat "$SERVICES_DIR/tpm/setup.log" >&2; return 1; }
  local port; port=$(free_port)
  local ctrl; ctrl=$(free_port)
  swtpm socket --tpm2 --tpmstate dir="$state" \
    --server type=tcp,port="$port",bindaddr=127.0.0.1 --ctrl type=tcp,port="$ctrl",bindaddr=127.0.0.1 \
    --flags not-need-init,startup-clear --pid file="$SERVICES_DIR/tpm/swtpm.pid" \
    --log file="$SERVICES_DIR/tpm/swtpm.log" --daemon
  for _ in $(seq 50); do [ -s "$SERVICES_DIR/tpm/swtpm.pid" ] && break; sleep 0.1; done
  export VISTREL_TEST_TPM_TCTI="swtpm:host=127.0.0.1,port=$port"
}

start_services() {
  SERVICES_DIR=$(mktemp -d -t vistrel-services.XXXXXX)
  chmod 755 "$SERVICES_DIR"
  start_postgres
  start_swtpm
}

stop_services() {
  [ -n "${SERVICES_DIR:-}" ] || return 0
  if [ -n "${PG_STARTED:-}" ]; then
    as_service_user /usr/lib/postgresql/15/bin/pg_ctl -D "$SERVICES_DIR/pg/data" -m immediate stop >/dev/null 2>&1 || true
  fi
  if [ -s "$SERVICES_DIR/tpm/swtpm.pid" ]; then
    kill "$(cat "$SERVICES_DIR/tpm/swtpm.pid")" 2>/dev/null || true
  fi
  rm -rf "$SERVICES_DIR"
}
