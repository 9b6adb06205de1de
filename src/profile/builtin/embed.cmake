# Writes the C++ table of the built-in profile texts from the YAML files in
# this directory, which are the source of truth. The build runs it into its
# own directory:
#   cmake -DOUT=build/generated/builtin_texts.cpp -P src/profile/builtin/embed.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT OUT)
  message(FATAL_ERROR "set OUT to the file to write")
endif()
get_filename_component(dir "${CMAKE_CURRENT_LIST_DIR}" ABSOLUTE)
# Load order, which is also the order of every list derived from profiles.
set(ids terminal claude-code vs-code cursor codex-cli continue-dev jupyter-lab browser)
list(LENGTH ids count)

set(body "// Generated at build time from src/profile/builtin/*.yaml by\n")
string(APPEND body "// src/profile/builtin/embed.cmake; edit the YAML files, not this.\n")
string(APPEND body "#include \"profile/builtin.hpp\"\n\nnamespace holvik::profile {\n\n")
string(APPEND body "const std::array<BuiltinProfile, ${count}> BUILTIN_PROFILES = {{\n")
foreach(id IN LISTS ids)
  file(READ "${dir}/${id}.yaml" text)
  string(FIND "${text}" ")yaml\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${id}.yaml contains the raw-string delimiter")
  endif()
  string(APPEND body "    {\"${id}\", R\"yaml(${text})yaml\"},\n")
endforeach()
string(APPEND body "}};\n\n}  // namespace holvik::profile\n")
file(WRITE "${OUT}" "${body}")
