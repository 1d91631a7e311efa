# Turns files into C++ sources that hold their bytes, so the libraries need no resource system.
find_program(BROTLI_TOOL brotli REQUIRED)

# The placeholder page, Brotli-compressed: config::detail::embedded_index_br.
function(tessel_embed_page input output)
  set(compressed ${CMAKE_BINARY_DIR}/generated/index.html.br)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${BROTLI_TOOL} --best --force --output=${compressed} ${input}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${compressed} -DOUTPUT=${output} -DNAME=embedded_index_br
            -DNAMESPACE=config::detail -P ${CMAKE_SOURCE_DIR}/cmake/bytes_to_cpp.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/bytes_to_cpp.cmake
    VERBATIM)
endfunction()

# A file as it is: NAMESPACE::NAME.
function(tessel_embed_file input output namespace name)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAME=${name} -DNAMESPACE=${namespace}
            -P ${CMAKE_SOURCE_DIR}/cmake/bytes_to_cpp.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/bytes_to_cpp.cmake
    VERBATIM)
endfunction()

# The source defining config::kUpdatePublicKey as `key` (Base64 of a minisign public-key file).
function(tessel_update_key_source key output)
  if(NOT key MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "the update public key must be the Base64 text of a minisign public-key file")
  endif()
  set(TESSEL_KEY ${key})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/update_key.cpp.in ${output} @ONLY)
endfunction()

# A release signing key for tests, made once in `folder` with `minisign` (kept in the build folder, never
# committed): the source defining config::kUpdatePublicKey as its public half goes to `output`, and
# `key_var` names its secret half (`folder`/release.key) for signing.
function(tessel_test_update_key minisign base64 folder output key_var)
  set(key ${folder}/release)
  if(NOT EXISTS ${key}.key OR NOT EXISTS ${key}.pub)
    file(MAKE_DIRECTORY ${folder})
    execute_process(COMMAND ${minisign} -G -W -f -p ${key}.pub -s ${key}.key OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  execute_process(COMMAND ${base64} -w0 ${key}.pub OUTPUT_VARIABLE public_key COMMAND_ERROR_IS_FATAL ANY)
  tessel_update_key_source("${public_key}" ${output})
  set(${key_var} ${key}.key PARENT_SCOPE)
endfunction()
