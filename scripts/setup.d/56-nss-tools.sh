#!/usr/bin/env bash
# certutil (Debian's libnss3-tools): the dashboard's HTTPS browser test makes
# Chromium trust its throwaway CA through an NSS database of its own.
set -euo pipefail
command -v certutil >/dev/null && exit 0
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends libnss3-tools >/dev/null
