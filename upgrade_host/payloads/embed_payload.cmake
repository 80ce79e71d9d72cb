# cmake -DINPUT=<payload file> -DOUTPUT=<source to write> -DNAME=<accessor> -DKIND=bytes|text
#         -P embed_payload.cmake
#
# Writes a C++ source holding the file's bytes as an array, with the accessor <NAME>() declared in
# upgrade_host/embedded_payloads.h: a byte span (bytes) or a string view (text) of the file's
# exact length; nothing is appended (no terminating zero), whatever the file holds.
foreach(variable INPUT OUTPUT NAME KIND)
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

if(KIND STREQUAL "bytes")
  set(accessor "std::span<const std::uint8_t> ${NAME}() noexcept { return {Bytes, Size}; }")
elseif(KIND STREQUAL "text")
  set(accessor "std::string_view ${NAME}() noexcept { return {reinterpret_cast<const char*>(Bytes), Size}; }")
else()
  message(FATAL_ERROR "embed_payload.cmake: KIND is bytes or text, not ${KIND}")
endif()

get_filename_component(file_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}" "// Generated at build time from ${file_name} by embed_payload.cmake.
#include <quorvane/upgrade_host/embedded_payloads.h>

namespace Quorvane::UpgradeHost {

namespace {
constexpr std::size_t Size = ${size};
constexpr std::uint8_t Bytes[] = {
${initializer}};
${check}} // namespace

${accessor}

} // namespace Quorvane::UpgradeHost
")
