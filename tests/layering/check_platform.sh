#!/bin/sh
# Fails when platform code can reach the system above it: a source under
# src/platform that includes a header of a system module (by the module's
# path, a generated message of the service, a folder of the repository such
# as tools/ or tests/, or a path leaving platform/), or an include directory
# of the platform library that holds a system module.
# usage: check_platform.sh SRC_DIR PROTO_DIR [PLATFORM_INCLUDE_DIR...]
set -u
src=$1
proto=$2
shift 2

modules=""
seen=" "
for d in "$src"/*/ "$proto"/*/ "$src"/../*/; do
  [ -d "$d" ] || continue
  name=$(basename "$d")
  case $name in
    platform | grpc | src) ;;  # the platform itself, gRPC's own messages, the source root
    *) case $seen in *" $name "*) ;; *) modules="$modules $name"; seen="$seen$name " ;; esac ;;
  esac
done
[ -n "$modules" ] || { echo "no system modules found under $src" >&2; exit 2; }

status=0
alts=$(echo $modules | tr ' ' '|')
found=$(grep -rEn "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<](\.\./|($alts)/)" "$src/platform")
if [ -n "$found" ]; then
  echo "$found" | sed 's/$/  <- includes a system header/'
  status=1
fi

for inc in "$@"; do
  for m in $modules; do
    if [ -e "$inc/$m" ]; then
      echo "platform include directory $inc reaches system module $m"
      status=1
    fi
  done
done
[ $status -eq 0 ] && echo "platform includes only itself (modules checked:$modules)"
exit $status
