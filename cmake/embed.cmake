# Writes a C++ source that holds a file's bytes as a character array:
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DSYMBOL=name -P embed.cmake
# defines kv::SYMBOL (the bytes followed by a NUL) and kv::SYMBOLSize (the
# file's length without that NUL).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# Sixteen bytes a line (CMake's expressions know no counted repetition).
string(REGEX REPLACE "(................................)" "\\1\n  " hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp" "// Made from ${name} at build time; do not edit.
#include <cstddef>
namespace kv {
extern const char ${SYMBOL}[] = {
  ${bytes}'\\0'};
extern const std::size_t ${SYMBOL}Size = ${size};
}  // namespace kv
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
