# The hardening every optimised build of ours gets from this file, not from a packager's
# flags: a program built the plain way (cmake -DCMAKE_BUILD_TYPE=Release, cpack) is the one
# users install, and it parses network input for any web page that launches it.
#
#   -fstack-protector-strong        canaries in every function with an array or an address taken
#   -D_FORTIFY_SOURCE=3             checked string and memory functions, sizes known at run time
#                                   included (undefined first: some toolchains predefine 2)
#   -fstack-clash-protection        large frames are touched page by page, so the stack cannot
#                                   be stepped over the guard page into another mapping
#   -fcf-protection=full            IBT landing pads and shadow-stack compatibility (x86)
#   PIE, -z relro -z now            full address randomisation; the GOT read-only after start
#   -z noexecstack                  no executable stack, whatever an object file asks for
#   -z ibt -z shstk                 the CET marking of the whole program: Debian 12's C start
#                                   files carry none, so without these the linker drops it
#
# Not in the sanitizer and fuzz builds (KARTOZWEB_SANITIZE, KARTOZWEB_FUZZ): ASan replaces
# the checked functions _FORTIFY_SOURCE calls and reports the same faults better, and those
# builds are never shipped. Not in Debug either: _FORTIFY_SOURCE needs the optimiser.
option(KARTOZWEB_HARDENING "Harden the optimised builds (stack protector, FORTIFY, CET, PIE, BIND_NOW)" ON)

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

set(KARTOZWEB_HARDENED_CONFIGS Release RelWithDebInfo MinSizeRel)

function(kartozweb_enable_hardening)
  if(NOT KARTOZWEB_HARDENING OR KARTOZWEB_SANITIZE OR KARTOZWEB_FUZZ)
    message(STATUS "Hardening: off")
    return()
  endif()
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON PARENT_SCOPE)

  set(compile -fstack-protector-strong -fstack-clash-protection)
  set(link -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i[3-6]86)$")
    list(APPEND compile -fcf-protection=full)
    list(APPEND link -Wl,-z,ibt -Wl,-z,shstk)
  endif()
  foreach(flag IN LISTS compile)
    string(MAKE_C_IDENTIFIER "KARTOZWEB_CXX${flag}" var)
    check_cxx_compiler_flag(${flag} ${var})
    if(NOT ${var})
      message(FATAL_ERROR "Hardening: ${CMAKE_CXX_COMPILER} does not take ${flag}; "
                          "configure with -DKARTOZWEB_HARDENING=OFF to build without it")
    endif()
  endforeach()
  foreach(flag IN LISTS link)
    string(MAKE_C_IDENTIFIER "KARTOZWEB_LD${flag}" var)
    check_linker_flag(CXX ${flag} ${var})
    if(NOT ${var})
      message(FATAL_ERROR "Hardening: the linker does not take ${flag}; "
                          "configure with -DKARTOZWEB_HARDENING=OFF to build without it")
    endif()
  endforeach()

  list(JOIN KARTOZWEB_HARDENED_CONFIGS "," configs)
  set(optimised "$<CONFIG:${configs}>")
  add_compile_options("$<${optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3;${compile}>")
  add_link_options("$<${optimised}:${link}>")
  message(STATUS "Hardening: on in ${KARTOZWEB_HARDENED_CONFIGS}")
endfunction()

kartozweb_enable_hardening()
