# Writes a C++ source with the page's Content-Security-Policy, which allows
# exactly the page's one inline style sheet and one inline script by their
# SHA-256 hashes, so that no injected markup can run or restyle anything:
#   cmake -DINPUT=app.html -DOUTPUT=file.cpp -DSYMBOL=name -P csp.cmake
# defines kv::SYMBOL as a NUL-terminated string.
file(READ "${INPUT}" page)

# The text between the only opening tag and its closing tag.
function(inline_block tag out)
  string(FIND "${page}" "<${tag}>" open)
  string(FIND "${page}" "</${tag}>" close)
  string(FIND "${page}" "<${tag}>" last REVERSE)
  if(open LESS 0 OR close LESS open OR NOT last EQUAL open)
    message(FATAL_ERROR "${INPUT} must hold exactly one <${tag}> block")
  endif()
  string(LENGTH "<${tag}>" taglen)
  math(EXPR begin "${open} + ${taglen}")
  math(EXPR length "${close} - ${begin}")
  string(SUBSTRING "${page}" ${begin} ${length} text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# CSP wants the digest in base64; CMake only gives hexadecimal.
function(sha256_base64 text out)
  string(SHA256 hex "${text}")
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  set(result "")
  # 32 bytes: ten groups of three, then two bytes and one '='.
  foreach(group RANGE 0 10)
    math(EXPR at "${group} * 6")
    if(group LESS 10)
      string(SUBSTRING "${hex}" ${at} 6 chunk)
      math(EXPR value "0x${chunk}")
      set(shifts 18 12 6 0)
    else()
      string(SUBSTRING "${hex}" ${at} 4 chunk)
      math(EXPR value "0x${chunk} << 2")
      set(shifts 12 6 0)
    endif()
    foreach(shift ${shifts})
      math(EXPR index "(${value} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${index} 1 letter)
      string(APPEND result "${letter}")
    endforeach()
  endforeach()
  set(${out} "${result}=" PARENT_SCOPE)
endfunction()

inline_block(style style)
inline_block(script script)
sha256_base64("${style}" styleHash)
sha256_base64("${script}" scriptHash)
set(policy "default-src 'self'; style-src 'sha256-${styleHash}'; script-src 'sha256-${scriptHash}'; img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp" "// Made from ${name} at build time; do not edit.
namespace kv {
extern const char ${SYMBOL}[] = \"${policy}\";
}  // namespace kv
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
