# Two builds of the same tree in different directories give the same bytes: no path of the
# source or build directory reaches an object file (__FILE__ in the error locations that
# Boost's headers record, debug information), so the stripped programs, their build IDs
# (a hash of the linked file, debug information included) and the packages that carry
# them match. The time stamps inside the packages come from SOURCE_DATE_EPOCH (see
# packaging/cpack_project.cmake.in).
#
# The package builds (Release, MinSizeRel) map every path; RelWithDebInfo, the developers'
# build, maps only __FILE__, so that a debugger still finds the sources. The build
# directory is mapped last, so that one inside the source tree (build/) is taken for what
# it is: GCC tries the maps from the last one given.
set(maps "${PROJECT_SOURCE_DIR}=." "${PROJECT_BINARY_DIR}=build")
list(TRANSFORM maps PREPEND "-ffile-prefix-map=" OUTPUT_VARIABLE file_maps)
list(TRANSFORM maps PREPEND "-fmacro-prefix-map=" OUTPUT_VARIABLE macro_maps)
add_compile_options("$<$<CONFIG:Release,MinSizeRel>:${file_maps}>"
                    "$<$<CONFIG:RelWithDebInfo>:${macro_maps}>")
unset(maps)
unset(file_maps)
unset(macro_maps)
