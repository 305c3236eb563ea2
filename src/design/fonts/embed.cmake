# Turns one file into a C++ source holding its bytes:
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=files/x.ttf -DSYMBOL=sym -P embed.cmake
# The source defines `sym`, an EmbeddedFile with the name and the bytes.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the initialiser into lines of 16 bytes so compilers and editors cope (CMake's regular
# expressions have no counted repetition).
string(REPEAT "0x..," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${NAME} by embed.cmake; do not edit.
#include \"design/fonts/embedded.h\"

namespace ombrix::design::fonts::embedded {
namespace {
alignas(8) const unsigned char kBytes[] = {
${bytes}};
}  // namespace
extern const EmbeddedFile ${SYMBOL}{\"${NAME}\", kBytes, ${size}};
}  // namespace ombrix::design::fonts::embedded
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
