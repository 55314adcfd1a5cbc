# What a start of the optimised programs maps and touches. Every page of our text that a
# start or a session runs through stays resident, and the kernel maps the pages around
# each one with it (a whole page-cache folio), so code nothing calls costs memory where it
# sits among code that runs:
#
#   -ffunction-sections -fdata-sections   each function and object in a section of its own
#   -Wl,--gc-sections                     ... so that the linker leaves out those nothing
#                                         refers to (unused parts of our static libraries
#                                         and of the header-only ones they instantiate)
#   -Wl,-O1                               the dynamic symbol tables laid out for lookup
#   -Wl,--as-needed                       no shared library that nothing of the program uses
#   -Wl,-z,pack-relative-relocs           the relative relocations (vtables, tables of
#                                         pointers) packed, a few KiB instead of 140 that
#                                         the loader reads at every start (glibc 2.36)
#   -Os for the files named to kartozweb_optimise_for_size: the connection's Beast and
#                                         Asio instantiations, two thirds of the helper's
#                                         text at -O2; sized for space they take a third
#                                         less, and a batch costs the session the same CPU
#                                         time
#
# Compiling is for every target (the programs' objects come from our static libraries);
# linking so only for the three programs, through kartozweb_lean_program. Not in the
# sanitizer and fuzz builds, which are never shipped, nor in Debug.
option(KARTOZWEB_LEAN_LINK "Smaller optimised programs: unused code left out, Beast-heavy files built for size" ON)

set(KARTOZWEB_LEAN_LINK_FLAGS "")
set(KARTOZWEB_SIZE_FLAGS "")
if(KARTOZWEB_LEAN_LINK AND NOT KARTOZWEB_SANITIZE AND NOT KARTOZWEB_FUZZ)
  set(lean_link -Wl,--gc-sections -Wl,-O1 -Wl,--as-needed)
  check_linker_flag(CXX -Wl,-z,pack-relative-relocs KARTOZWEB_LD_PACK_RELATIVE_RELOCS)
  if(KARTOZWEB_LD_PACK_RELATIVE_RELOCS)
    list(APPEND lean_link -Wl,-z,pack-relative-relocs)
  endif()
  list(JOIN KARTOZWEB_HARDENED_CONFIGS "," lean_configs)
  add_compile_options("$<$<CONFIG:${lean_configs}>:-ffunction-sections;-fdata-sections>")
  set(KARTOZWEB_LEAN_LINK_FLAGS "$<$<CONFIG:${lean_configs}>:${lean_link}>")
  set(KARTOZWEB_SIZE_FLAGS "$<$<CONFIG:${lean_configs}>:-Os>")
  message(STATUS "Lean link: on in ${KARTOZWEB_HARDENED_CONFIGS}")
  unset(lean_link)
  unset(lean_configs)
endif()

# kartozweb_lean_program(<target>): the link options above for one of the programs.
function(kartozweb_lean_program target)
  if(KARTOZWEB_LEAN_LINK_FLAGS)
    target_link_options(${target} PRIVATE "${KARTOZWEB_LEAN_LINK_FLAGS}")
  endif()
endfunction()

# kartozweb_optimise_for_size(<source>...): -Os for these files of the calling directory, in
# the optimised builds (after the configuration's own -O2 or -O3, so it wins).
function(kartozweb_optimise_for_size)
  if(KARTOZWEB_SIZE_FLAGS)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS "${KARTOZWEB_SIZE_FLAGS}")
  endif()
endfunction()
