#!/usr/bin/env bash
set -euo pipefail

source ./lib/common.sh
. "$HOME/.deployrc"

## Where releases go.
RELEASE_DIR=/srv/releases
export APP_ENV=production
readonly RETRIES=3 DELAY=5
declare -a HOSTS=(web1 web2)

## Copies one release to a host.
copy_release() {
  local host=$1
  rsync -a "$RELEASE_DIR/" "$host:/srv/app/"
}

# Restarts the service.
function restart {
  for host in "${HOSTS[@]}"; do
    ssh "$host" systemctl restart app
  done
}

main() {
  source ./lib/inner.sh
  copy_release web1
  restart
}

main "$@"
