#!/bin/sh
# Checks that the shared library exports exactly the routines of the list:
# every listed name is a defined function, and no other function is visible.
set -eu
lib=$1
list=$2
actual=$(mktemp)
expected=$(mktemp)
trap 'rm -f "$actual" "$expected"' EXIT
nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwi]$/ {print $3}' | sed 's/@.*//' | sort -u >"$actual"
grep -v '^[[:space:]]*$' "$list" | sort -u >"$expected"
if ! diff -u "$expected" "$actual"; then
  echo "exported functions differ from $list (- missing, + unexpected)"
  exit 1
fi
echo "exported_symbols: $(wc -l <"$actual") routines, exactly as listed"
