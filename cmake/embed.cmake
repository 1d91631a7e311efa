# Compresses a page with Brotli at build time and turns it into a C++ source holding the bytes.
find_program(BROTLI_TOOL brotli REQUIRED)

function(tessel_embed_page input output)
  set(compressed ${CMAKE_BINARY_DIR}/generated/index.html.br)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${BROTLI_TOOL} --best --force --output=${compressed} ${input}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${compressed} -DOUTPUT=${output} -P ${CMAKE_SOURCE_DIR}/cmake/bytes_to_cpp.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/bytes_to_cpp.cmake
    VERBATIM)
endfunction()
