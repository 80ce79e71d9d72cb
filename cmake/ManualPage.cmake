# Writes a program's manual page (roff, section 1) from a template and the program's own --help,
# so that the page lists exactly the commands and options the program takes.
#   cmake -DPROGRAM=<program> [-DLAUNCHER=<command|list>] -DTEMPLATE=<page.1.in> -DOUTPUT=<page.1>
#         -DVERSION=<version> -P ManualPage.cmake
# In the template, @QV_MAN_VERSION@ is the version and @QV_MAN_HELP@ the program's help; for a
# program with commands (its help lists "Subcommands:"), @QV_MAN_COMMANDS@ is one subsection per
# command, nested commands included, each with that command's help.
string(REPLACE "|" ";" LAUNCHER "${LAUNCHER}")
get_filename_component(_program_name ${PROGRAM} NAME_WE)

# The help of `PROGRAM <words> --help`, as roff text without filling.
function(help_of words out_text out_commands)
  execute_process(COMMAND ${LAUNCHER} ${PROGRAM} ${words} --help
                  RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${words} --help failed (${status}): ${error}")
  endif()
  # The commands below this one: the first word of each line of the "Subcommands:" block.
  set(commands "")
  if(text MATCHES "\nSubcommands:\n(([ ]+[^\n]*\n)+)")
    string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*" names "\n${CMAKE_MATCH_1}")
    foreach(name IN LISTS names)
      string(STRIP "${name}" name)
      list(APPEND commands ${name})
    endforeach()
  endif()
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  set(${out_text} "${text}" PARENT_SCOPE)
  set(${out_commands} "${commands}" PARENT_SCOPE)
endfunction()

help_of("" QV_MAN_HELP commands)
set(QV_MAN_VERSION ${VERSION})
set(QV_MAN_COMMANDS "")
set(pending "")
foreach(command IN LISTS commands)
  list(APPEND pending "${command}")
endforeach()
while(pending)
  list(POP_FRONT pending path)
  string(REPLACE " " ";" words "${path}")
  help_of("${words}" text subcommands)
  string(APPEND QV_MAN_COMMANDS ".SS \"${_program_name} ${path}\"\n.nf\n${text}\n.fi\n")
  set(nested "")
  foreach(sub IN LISTS subcommands)
    list(APPEND nested "${path} ${sub}")
  endforeach()
  list(PREPEND pending ${nested})
endwhile()
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
