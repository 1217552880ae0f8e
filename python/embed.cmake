# Writes the text of a Python source file into a C++ header as the raw
# string kFilePySource.  Usage: cmake -DIN=file.py -DOUT=file_py.h -P embed.cmake
file(READ "${IN}" text)
file(WRITE "${OUT}.tmp"
  "// Generated from file.py by embed.cmake.\n"
  "static const char kFilePySource[] = R\"vo2py(${text})vo2py\";\n")
file(RENAME "${OUT}.tmp" "${OUT}")
