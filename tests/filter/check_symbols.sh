#!/usr/bin/env bash
# The filter library exports its import function and its message table, and
# needs nothing but the host's operations and the C runtime.
# Usage: check_symbols.sh LIBRARY SANITIZED(0|1)
set -euo pipefail
lib=$1
sanitized=${2:-0}

defined=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
if [[ "$sanitized" == 1 ]]; then
    # AddressSanitizer adds a marker beside each exported global.
    defined=$(grep -v -E '^__(odr_)?asan' <<<"$defined" || true)
fi
expected=$(printf '%s\n' ImportPCX ModuleStringTable | sort)
if [[ "$defined" != "$expected" ]]; then
    echo "unexpected exports:" >&2
    diff <(echo "$expected") <(echo "$defined") >&2 || true
    exit 1
fi

runtime='^(memcpy|memset|memmove|__stack_chk_fail|__cxa_finalize|__gmon_start__|_ITM_[A-Za-z]+)(@.*)?$'
sanitizer='^(__asan_|__ubsan_|__sanitizer_|__lsan_|_?_?interceptor_|_Unwind_|__cxa_|_ZTV|_ZTI|_ZTS|__dynamic_cast)'
bad=0
while read -r name; do
    [[ "$name" =~ ^Host[A-Za-z]+$ ]] && continue
    [[ "$name" =~ $runtime ]] && continue
    if [[ "$sanitized" == 1 ]]; then
        [[ "$name" =~ $sanitizer ]] && continue
        # Sanitizers intercept the C library; any of its names may appear.
        [[ "$name" =~ @GLIBC ]] && continue
    fi
    echo "unexpected undefined symbol: $name" >&2
    bad=1
done < <(nm -D --undefined-only "$lib" | awk '{print $NF}')
exit $bad
