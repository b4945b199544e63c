#!/usr/bin/env bash
# Checks the core's rule of dependency on its include lines:
#   base <- platform <- {radio, store, cloud} <- engine
# A file in a core folder may include its own folder and the folders below
# it, never a sibling, a folder above, app/ or anything else of this
# repository. System and library headers (<...>) are not looked at.
# Usage: check-core-deps.sh [core folder]   (default: core/ next to this script)
set -euo pipefail

core="${1:-$(dirname "$0")/../core}"

# A folder that is not there or cannot be read would otherwise check nothing
# and pass.
if [ ! -d "$core" ]; then
  echo "check-core-deps: $core is not a folder" >&2
  exit 1
fi
if [ ! -r "$core" ] || [ ! -x "$core" ]; then
  echo "check-core-deps: $core cannot be read" >&2
  exit 1
fi
files=()
listing="$(mktemp)"
trap 'rm -f "$listing"' EXIT
if ! find "$core" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 >"$listing"; then
  echo "check-core-deps: $core cannot be read in full" >&2
  exit 1
fi
mapfile -d '' -t files < <(sort -z "$listing")
if [ "${#files[@]}" -eq 0 ]; then
  echo "check-core-deps: $core holds no source files (*.h, *.cpp)" >&2
  exit 1
fi

rank() {
  case "$1" in
    base) echo 0 ;;
    platform) echo 1 ;;
    radio | store | cloud) echo 2 ;;
    engine) echo 3 ;;
    *) echo -1 ;;
  esac
}

status=0
report() {
  echo "$1" >&2
  status=1
}

for file in "${files[@]}"; do
  rel="${file#"$core"/}"
  folder="${rel%%/*}"
  if [ "$folder" = "$rel" ] || [ "$(rank "$folder")" -lt 0 ]; then
    report "$rel: not in a core folder (base, platform, radio, store, cloud, engine)"
    continue
  fi
  if [ ! -r "$file" ]; then
    report "$rel: cannot be read"
    continue
  fi
  own="$(rank "$folder")"
  line_no=0
  while IFS= read -r line; do
    line_no=$((line_no + 1))
    [[ "$line" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]*)\" ]] || continue
    target="${BASH_REMATCH[1]}"
    dep="${target%%/*}"
    if [ "$dep" = "$target" ]; then
      report "$rel:$line_no: includes \"$target\" without its core folder"
    elif [ "$dep" = "$folder" ]; then
      :
    elif [ "$(rank "$dep")" -lt 0 ]; then
      report "$rel:$line_no: includes \"$target\", which is outside the core"
    elif [ "$(rank "$dep")" -ge "$own" ]; then
      report "$rel:$line_no: $folder may not include $dep (\"$target\")"
    fi
  done <"$file"
done

if [ "$status" -eq 0 ]; then
  echo "core dependency rule holds"
fi
exit "$status"
