# cmake -DIN=file -DOUT=file.cpp -DSYM=name -P embed_file.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" body "${body}")
file(WRITE ${OUT} "#include <cstddef>\nextern const unsigned char ${SYM}[];\nextern const std::size_t ${SYM}_size;\nalignas(8) const unsigned char ${SYM}[] = {\n${body}0x00};\nconst std::size_t ${SYM}_size = ${size};\n")
