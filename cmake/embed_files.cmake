# Writes OUT, a C++ source holding every file of the list FILES (paths below ROOT) as the
# table of serve/embedded_files.h:
#   cmake -DROOT=web -DFILES="a.html;b.js" -DOUT=embedded_web.cpp -P embed_files.cmake
list(SORT FILES)
set(body "// Made by cmake/embed_files.cmake from the files below web/; not to be edited.\n")
string(APPEND body "#include \"serve/embedded_files.h\"\n\nnamespace serve {\n\nnamespace {\n")
set(table "")
set(n 0)
foreach(name IN LISTS FILES)
  file(READ "${ROOT}/${name}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR bytes "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" hex "${hex}")
  string(APPEND body "const unsigned char kFile${n}[] = {\n${hex}0};\n")
  string(APPEND table "    {\"${name}\", kFile${n}, ${bytes}},\n")
  math(EXPR n "${n} + 1")
endforeach()
string(APPEND body "\n}  // namespace\n\n")
# One entry beyond the files, so that the array is never empty.
string(APPEND body "const EmbeddedFile kEmbeddedFiles[] = {\n${table}    {nullptr, nullptr, 0}};\n")
string(APPEND body "const std::size_t kEmbeddedFileCount = ${n};\n\n}  // namespace serve\n")
file(WRITE "${OUT}" "${body}")
