# A module (a shared object) carried inside the program file, for a helper process of the program to load from
# memory (platform/os/embedded_module.h): the program keeps one file and never maps the module's libraries.
#
# tessel_embedded_module(<library> <module target> <module file> <symbol> <loader sources...>)
# makes the static library <library> of the loader sources and the module <module file> (built by <module
# target>) without its debug sections (they would make most of it; the module in the build folder keeps them,
# under the same build ID, for reading a crash report), between the symbols <symbol>_start and <symbol>_end.
# The module fills 64 KiB windows of its own in .rodata: the kernel maps a file's pages in such windows around
# each one read, so the program's own read-only data beside it would keep parts of it resident in the tray.
function(tessel_embedded_module library module file symbol)
  get_filename_component(dir ${file} DIRECTORY)
  get_filename_component(stem ${file} NAME_WLE)
  set(stripped ${dir}/${stem}.stripped.so)
  add_custom_command(OUTPUT ${stripped}
    COMMAND ${CMAKE_OBJCOPY} --strip-debug ${file} ${stripped}
    DEPENDS ${module}
    COMMENT "Stripping ${stem} for the program file")
  set(blob ${CMAKE_BINARY_DIR}/generated/${symbol}.S)
  # Written only when its text changes, so a configure alone never makes the program relink.
  file(CONFIGURE OUTPUT ${blob} @ONLY CONTENT "\
    .section .rodata
    .global @symbol@_start
    .global @symbol@_end
    .balign 65536
@symbol@_start:
    .incbin \"@stripped@\"
@symbol@_end:
    .balign 65536
    .section .note.GNU-stack,\"\",@progbits
")
  set_source_files_properties(${blob} PROPERTIES OBJECT_DEPENDS ${stripped})
  add_library(${library} STATIC ${ARGN} ${blob} ${stripped})
  target_link_libraries(${library} PUBLIC tessel_platform)
endfunction()
