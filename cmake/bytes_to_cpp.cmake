# Writes the bytes of INPUT as the array config::detail::embedded_index_br into OUTPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}
"// Generated from assets/index.html at build time; do not edit.
#include <cstddef>
#include <cstdint>
namespace config::detail {
extern const std::uint8_t embedded_index_br[] = {${bytes}};
extern const std::size_t embedded_index_br_size = ${size};
}
")
