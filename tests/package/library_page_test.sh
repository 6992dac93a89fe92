#!/bin/bash
# The library's man page against the header it documents: every function
# the header exports has its prototype in the SYNOPSIS, every result code
# its prefixed name, short name and value under RETURN VALUE; its EXAMPLES
# are examples/readme.c, which the tests build and run; it names the
# header's version and renders without a warning.
#   library_page_test.sh MAN_PAGE HEADER EXAMPLE
set -u
page=$1 header=$2 example=$3
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
section() { sed -n "/^\.SH $1\$/,/^\.SH /p" "$page"; }

version=$(sed -n 's/^#define VARNO_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' "$header" | paste -sd.)
grep -q "^\.TH VARNO 3 [^ ]* \"varno $version\"" "$page" || fail "the page does not name version $version"

# The exports: "VARNO_API uint32_t VARNO_CALL Name(" in the header.
functions=$(sed -n 's/^VARNO_API [a-z0-9_]* VARNO_CALL \([A-Za-z]*\)(.*/\1/p' "$header")
[ -n "$functions" ] || fail "no exported function found in $header"
synopsis=$(section SYNOPSIS)
for function in $functions; do
    grep -q "^\.BI \"uint32_t $function(" <<<"$synopsis" || fail "the SYNOPSIS lacks $function"
    grep -q "^$function\b\|[ ,]$function\b" <<<"$(sed -n 2p <<<"$(section NAME)")" || fail "NAME lacks $function"
done

# The result codes: "#define VARNO_NAME VARNO_UINT32(0x...u)", each with its
# short name ("VARNO_CONSTANT Short = VARNO_NAME;").
codes=$(sed -n 's/^#define \(VARNO_[A-Z_]*\) VARNO_UINT32(\(0x[0-9A-F]\{8\}\)u)$/\1:\2/p' "$header" |
    grep -v 'VARNO_INFINITE\|VARNO_LOCK_WAIT_MS')
[ -n "$codes" ] || fail "no result code found in $header"
returns=$(section 'RETURN VALUE')
for code in $codes; do
    name=${code%%:*} value=${code#*:}
    short=$(sed -n "s/^VARNO_CONSTANT \([A-Za-z]*\) = $name;$/\1/p" "$header")
    [ -n "$short" ] || fail "$name has no short name in $header"
    grep -q "^\.BR $name \" (\" $short \", $value)\"$" <<<"$returns" ||
        fail "RETURN VALUE lacks $name ($short, $value)"
done

# The example, unescaped as man prints it.
shown=$(section EXAMPLES | sed -n '/^\.nf$/,/^\.fi$/p' | sed '1d;$d' | sed 's/\\e/\\/g; s/\\&//g')
[ "$shown" = "$(cat "$example")" ] || fail "the EXAMPLES are not $(basename "$example"):
$(diff <(echo "$shown") "$example")"

if command -v groff >/dev/null; then
    warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "the page renders with warnings: $warnings"
else
    fail "groff is needed to render the man page (groff-base)"
fi

[ "$failures" -eq 0 ] && echo "varno(3) knows $(echo $functions) and $(echo "$codes" | wc -l) result codes"
exit "$failures"
