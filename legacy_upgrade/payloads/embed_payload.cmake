# cmake -DINPUT=<payload file> -DOUTPUT=<source to write> -DNAME=<accessor stem> -P embed_payload.cmake
#
# Writes a C++ source holding the file's bytes as an array, with the two accessors <NAME>Data()
# and <NAME>Size() declared in legacy_upgrade/embedded_payloads.h. The size is the file's exact
# length; nothing is appended (no terminating zero), whatever the file holds.
foreach(variable INPUT OUTPUT NAME)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "embed_payload.cmake: ${variable} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")

set(check "static_assert(sizeof(Bytes) == Size);\n")
if(size EQUAL 0)
  # An array cannot be empty; its one element is never counted.
  set(initializer "    0x00,\n")
  set(check "")
else()
  # Sixteen bytes per line.
  string(REPEAT "[0-9a-f]" 32 line)
  string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," initializer "${hex}")
  string(REGEX REPLACE "([^\n]+)" "    \\1" initializer "${initializer}")
  if(NOT initializer MATCHES "\n$")
    string(APPEND initializer "\n")
  endif()
endif()

get_filename_component(file_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}" "// Generated at build time from ${file_name} by embed_payload.cmake.
#include <quorvane/legacy_upgrade/embedded_payloads.h>

namespace Quorvane::LegacyUpgrade {

namespace {
constexpr std::size_t Size = ${size};
constexpr std::uint8_t Bytes[] = {
${initializer}};
${check}} // namespace

const std::uint8_t* ${NAME}Data() noexcept { return Bytes; }
std::size_t ${NAME}Size() noexcept { return Size; }

} // namespace Quorvane::LegacyUpgrade
")
