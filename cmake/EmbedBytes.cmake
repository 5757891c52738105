# Writes the bytes of INPUT as a C initializer list ("0x0a,0x1b,...") to OUTPUT:
#   cmake -DINPUT=meta.desc -DOUTPUT=meta_desc.inc -P EmbedBytes.cmake
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT} "${bytes}\n")
