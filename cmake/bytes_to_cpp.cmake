# Writes the bytes of INPUT as `extern const std::uint8_t NAME[]` (and NAME_size) in namespace
# NAMESPACE into OUTPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}
"// Generated at build time; do not edit.
#include <cstddef>
#include <cstdint>
namespace ${NAMESPACE} {
extern const std::uint8_t ${NAME}[] = {${bytes}};
extern const std::size_t ${NAME}_size = ${size};
}
")
