#!/bin/sh
# No line of the sources is wider than 120 columns (characters, not bytes: the messages are
# Portuguese). Prints each one that is, and fails.
top="$1"
wide=$(find "$top" -path "$top/build*" -prune -o -path "$top/.git" -prune -o \
            -path "$top/fuzz/corpus" -prune -o -path "$top/examples/node/node_modules" -prune -o \
            -type f \( -name '*.cpp' -o -name '*.h' \) -print |
       sort | xargs -r env LC_ALL=C.UTF-8 grep -HnE '^.{121,}')
if [ -n "$wide" ]; then
    echo "linhas com mais de 120 colunas:"
    echo "$wide"
    exit 1
fi
