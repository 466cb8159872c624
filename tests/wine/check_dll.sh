#!/usr/bin/env bash
# Checks a built DLL with objdump: its export table is exactly the .def's
# names under the .def's ordinals, undecorated, and it imports system DLLs only.
# With COUNT, the .def must also give exactly the ordinals 1..COUNT, so that
# an export dropped from the .def (and so from the table) is caught too.
#   check_dll.sh OBJDUMP DLL DEF [COUNT]
set -euo pipefail
objdump=$1 dll=$2 def=$3 count=${4:-}

# "name ordinal" from the .def: decoration and alias targets dropped
want=$(awk '{ sub(/;.*/, "") } /^EXPORTS/ { on = 1; next }
            on && NF { n = $1; sub(/@.*/, "", n)
                       for (i = 2; i <= NF; i++) if ($i ~ /^@[0-9]+$/) print n, substr($i, 2) }' "$def" | sort)
if [ -n "$count" ]; then
  ordinals=$(awk '{ print $2 }' <<<"$want" | sort -n | tr '\n' ' ')
  if [ "$ordinals" != "$(seq -s ' ' 1 "$count") " ]; then
    echo "$def does not give exactly the ordinals 1..$count: $ordinals"; exit 1
  fi
fi
dump=$("$objdump" -p "$dll")
base=$(sed -n 's/.*Ordinal Base[[:space:]]*\([0-9]*\).*/\1/p' <<<"$dump" | head -n1)
# "[   7] TAVROGetMaxDevices" in the name table: index from the ordinal base
have=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
       sed -n 's/^[[:space:]]*\[[[:space:]]*\([0-9]*\)\][[:space:]]*\(.*\)$/\2 \1/p' |
       awk -v b="$base" '{ print $1, $2 + b }' | sort)
if [ "$want" != "$have" ]; then
  echo "export table of $dll differs from $def:"; diff <(echo "$want") <(echo "$have") || true; exit 1
fi
if grep -q '@' <<<"$have"; then echo "decorated export names in $dll"; exit 1; fi

imports=$(sed -n 's/^[[:space:]]*DLL Name: \(.*\)$/\1/p' <<<"$dump" | tr 'A-Z' 'a-z' | sort -u)
bad=$(grep -v -x -E 'kernel32\.dll|setupapi\.dll|msvcrt\.dll' <<<"$imports" || true)
if [ -n "$bad" ]; then echo "$dll imports non-system DLLs: $bad"; exit 1; fi
echo "$(basename "$dll"): $(wc -l <<<"$have") exports match $(basename "$def"); imports: $(echo $imports)"
