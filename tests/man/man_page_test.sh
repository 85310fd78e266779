#!/bin/sh
# The manual page as its readers get it: groff and man render the built roff
# without a warning, and it names every option the built binary's usage
# lists, and the binary's version.
# Usage: man_page_test.sh <built page> <page source> <built binary>
set -eu
page=$1
source=$2
binary=$3
failed=0

warnings=$(groff -ww -man -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "groff warns:" >&2
  echo "$warnings" >&2
  failed=1
fi
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "man warns:" >&2
  echo "$warnings" >&2
  failed=1
fi
if ! MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "X-SIGN"; then
  echo "the rendered page has no X-SIGN section" >&2
  failed=1
fi

# Each option of the usage ("  -p<port>", "  -C<port>,...") is a term of the
# page ("*-p*_port_"); the two long ones too.
options=$("$binary" --help | sed -n 's/^  \(-[A-Za-z]\)<.*/\1/p')
if [ -z "$options" ]; then
  echo "no option found in the usage" >&2
  failed=1
fi
for option in $options --help --version; do
  if ! grep -q -e "^\*$option\*" "$source"; then
    echo "the page does not describe $option" >&2
    failed=1
  fi
done

version=$("$binary" --version)
case "$version" in
  "internet-proxy "[0-9]*) ;;
  *)
    echo "unexpected version line: $version" >&2
    failed=1
    ;;
esac

if [ "$failed" = 0 ]; then echo "man page: 1 passed, 0 failed"; else echo "man page: 0 passed, 1 failed"; fi
exit "$failed"
