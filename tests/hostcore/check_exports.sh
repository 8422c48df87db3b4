#!/usr/bin/env bash
# Every host operation declared in host.h is exported by the library, and
# nothing is exported beyond the host operations, hostcore:: and hosttest::
# (and the global allocation functions of the runtime linked in).
set -euo pipefail
header=$1
library=$2

declared=$(grep -oE '\bHost[A-Z][A-Za-z]*\(' "$header" | tr -d '(' | sort -u)
exported=$(nm -D --defined-only "$library" | awk '{print $3}' | sort -u)

status=0
for name in $declared; do
    if ! grep -qx "$name" <<<"$exported"; then
        echo "not exported: $name" >&2
        status=1
    fi
done
# Linker-made symbols aside, everything else must belong to the two namespaces.
while read -r symbol; do
    case "$symbol" in
        Host*|hostcore::*|hosttest::*|_init|_fini|__bss_start|_edata|_end|"") ;;
        "operator new"*|"operator delete"*) ;;
        *) echo "exported but not ours to offer: $symbol" >&2; status=1 ;;
    esac
done < <(nm -D --defined-only "$library" | awk '{print $3}' | c++filt)
count=$(wc -w <<<"$declared")
[[ $count -ge 20 ]] || { echo "found only $count operations in $header" >&2; status=1; }
exit $status
