# Writes a C++ source holding the bytes of a file of the program:
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DNAME=<name> -P embed_file.cmake
# defines `extern const unsigned char <ns>::<name>[]` (the bytes plus a closing
# zero) and `extern const std::size_t <ns>::<name>_size` (without the zero).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keeps the generated file readable in an editor (CMake's
# expressions have no counted repetition).
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
file(RELATIVE_PATH shown "${CMAKE_CURRENT_LIST_DIR}/.." "${INPUT}")
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "// Generated from ${shown} by cmake/embed_file.cmake; edit that file instead.
#include <cstddef>

namespace ${NAMESPACE} {

extern const unsigned char ${NAME}[] = {
${bytes}0x00};
extern const std::size_t ${NAME}_size = ${size};

}  // namespace ${NAMESPACE}
" @ONLY)
