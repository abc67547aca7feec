#!/bin/sh
# The compressed Linux agent of a program, made once by the build instead
# of on every SSH push.
#   agent_image.sh append PROGRAM   appends the gzip stream of PROGRAM to
#                                   PROGRAM itself, followed by the trailer
#                                   "\nKV-AGENT-GZ " + its length in 20
#                                   decimal digits + "\n" (34 bytes), which
#                                   net/agent_blob looks for
#   agent_image.sh gzip PROGRAM OUT the gzip stream of PROGRAM without
#                                   what append added, into OUT
# The loader ignores bytes behind the last segment, so the program runs as
# before; a tool that strips the program drops them, and the program then
# compresses itself at run time as a build without them does.
set -eu
trailer_size=34

# The length of PROGRAM without an appended stream.
bare_size() {
  size=$(wc -c < "$1")
  tail=$(tail -c "$trailer_size" "$1" | tr -d '\n')
  case "$tail" in
    "KV-AGENT-GZ "[0-9]*)
      n=$(echo "${tail#KV-AGENT-GZ }" | sed 's/^0*//')
      echo $((size - trailer_size - ${n:-0})) ;;
    *) echo "$size" ;;
  esac
}

case "${1:-}" in
  append)
    program=$2
    bare=$(bare_size "$program")
    tmp="$program.agent-gz.tmp"
    head -c "$bare" "$program" | gzip -9 -n > "$tmp"
    n=$(wc -c < "$tmp")
    # A program that was already given one (ninja re-ran the step) gets it
    # replaced, not a second one behind it.
    if [ "$bare" -ne "$(wc -c < "$program")" ]; then
      head -c "$bare" "$program" > "$program.bare.tmp"
      cat "$program.bare.tmp" > "$program"
      rm -f "$program.bare.tmp"
    fi
    cat "$tmp" >> "$program"
    printf '\nKV-AGENT-GZ %020d\n' "$n" >> "$program"
    rm -f "$tmp" ;;
  gzip)
    head -c "$(bare_size "$2")" "$2" | gzip -9 -n > "$3" ;;
  *) echo "usage: agent_image.sh append PROGRAM | gzip PROGRAM OUT" >&2; exit 2 ;;
esac
