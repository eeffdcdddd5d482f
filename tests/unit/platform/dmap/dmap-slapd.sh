#!/usr/bin/env bash
# The domain map's test directory: the shared test directory of
# tests/fixtures/slapd, fresh in DIR, with the domain map's own entries
# (dmap-data.ldif) added.
#
#   dmap-slapd.sh start DIR
#   dmap-slapd.sh stop DIR
set -euo pipefail

cmd=${1:?usage: dmap-slapd.sh start|stop DIR}
dir=${2:?usage: dmap-slapd.sh start|stop DIR}
fixtures=$(cd "$(dirname "$0")/../../../fixtures/slapd" && pwd)

case $cmd in
  start)
    "$fixtures/stop-slapd.sh" "$dir"
    rm -rf "$dir"
    "$fixtures/start-slapd.sh" "$dir"
    ldapadd -x -H "ldap://127.0.0.1:$(cat "$dir/port")/" -D cn=admin,o=internet -w "$(cat "$dir/rootpw")" \
      -f "$fixtures/dmap-data.ldif" >/dev/null
    ;;
  stop)
    "$fixtures/stop-slapd.sh" "$dir"
    ;;
  *)
    echo "usage: dmap-slapd.sh start|stop DIR" >&2
    exit 2
    ;;
esac
