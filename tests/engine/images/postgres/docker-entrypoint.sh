#!/bin/sh
# Initialises the cluster on first start, then runs the server as postgres.
set -eu
if [ "${1:-}" != postgres ]; then
  echo "postgres stand-in: comando nao suportado: $*" >&2
  exit 64
fi
: "${POSTGRES_USER:?postgres stand-in: POSTGRES_USER vazio}"
: "${POSTGRES_PASSWORD:?postgres stand-in: POSTGRES_PASSWORD vazio}"
db="${POSTGRES_DB:-$POSTGRES_USER}"
as_pg() { setpriv --reuid postgres --regid postgres --init-groups "$@"; }
mkdir -p "$PGDATA" /run/postgresql
chown postgres:postgres "$PGDATA" /run/postgresql
chmod 700 "$PGDATA"
if [ ! -s "$PGDATA/PG_VERSION" ]; then
  pw="$(mktemp)"
  printf '%s' "$POSTGRES_PASSWORD" >"$pw"
  chown postgres "$pw"
  as_pg initdb -D "$PGDATA" -U "$POSTGRES_USER" --pwfile="$pw" --auth-local=trust --auth-host=scram-sha-256 >/dev/null
  rm -f "$pw"
  echo "listen_addresses = '*'" >>"$PGDATA/postgresql.conf"
  echo "host all all all scram-sha-256" >>"$PGDATA/pg_hba.conf"
  if [ "$db" != postgres ]; then
    as_pg pg_ctl -D "$PGDATA" -o "-c listen_addresses=''" -w start >/dev/null
    as_pg createdb -U "$POSTGRES_USER" -- "$db"
    as_pg pg_ctl -D "$PGDATA" -m fast -w stop >/dev/null
  fi
fi
exec setpriv --reuid postgres --regid postgres --init-groups postgres -D "$PGDATA"
