#!/bin/sh
# As the official image: the server, or a shell line that starts it.
case "${1:-}" in
  redis-server | sh) exec "$@" ;;
  *)
    echo "redis stand-in: comando nao suportado: $*" >&2
    exit 64
    ;;
esac
