# Writes the checksum ccache hashes in place of a precompiled header (its pch_external_checksum
# option): GCC's .gch differs from build to build even for the same input, so hashing it would
# make every fresh build directory miss the cache for every file that uses it. The checksum
# covers what the header is made of instead: the compiler, the flags, and the header's text once
# preprocessed (every included file, without line markers, so the build directory's path stays
# out of it).
#
#   cmake -DCOMPILER=<c++> -DFLAGS=<list> -DIMPLICIT=<the compiler's own include dirs>
#         -DHEADER=<cmake_pch.hxx> -DOUT=<...gch.sum> -P pch_checksum.cmake
# The compiler's own include directories are dropped from FLAGS, as CMake drops them from compile
# lines: as -I they would come before the C++ library's, whose #include_next needs the order.
# A flag that expands to nothing (a generator expression that is off) leaves an empty element;
# it is dropped here, as the list commands once did on their own.
cmake_policy(SET CMP0007 NEW)
list(REMOVE_ITEM FLAGS "")
foreach(dir IN LISTS IMPLICIT)
  list(REMOVE_ITEM FLAGS "-I${dir}")
endforeach()
execute_process(COMMAND ${COMPILER} --version OUTPUT_VARIABLE version RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${COMPILER} --version failed")
endif()
# -w: the header, preprocessed as the main file here, says `#pragma GCC system_header`, which GCC
# warns is ignored outside an included file; only the text matters to the checksum.
execute_process(COMMAND ${COMPILER} ${FLAGS} -w -x c++-header -E -P ${HEADER}
                OUTPUT_FILE ${OUT}.pre RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "preprocessing ${HEADER} failed")
endif()
file(SHA256 ${OUT}.pre text)
file(REMOVE ${OUT}.pre)
string(SHA256 sum "${version}\n${FLAGS}\n${text}")
file(WRITE ${OUT}.tmp "${sum}\n")
file(RENAME ${OUT}.tmp ${OUT})
