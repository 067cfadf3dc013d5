# Writes OUTPUT, a C++ source with one constant byte array per file of INPUTS (in order)
# and a table of them: tamblin::dos_internal::kImages.
cmake_minimum_required(VERSION 3.25)

set(body "")
set(table "")
set(index 0)
foreach(input IN LISTS INPUTS)
  get_filename_component(name ${input} NAME)
  file(READ ${input} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    "
         bytes "${bytes}")
  string(APPEND body "const unsigned char kImage${index}[${size}] = {\n    ${bytes}\n};\n\n")
  string(APPEND table "    {\"${name}\", kImage${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE ${OUTPUT}.tmp
"// Generated from the nasm outputs by embed_images.cmake; do not edit.
#include \"volume/dos/dos_images.h\"

namespace tamblin::dos_internal {

namespace {

${body}}  // namespace

const EmbeddedImage kImages[] = {
${table}};

const int kImageCount = ${index};

}  // namespace tamblin::dos_internal
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
