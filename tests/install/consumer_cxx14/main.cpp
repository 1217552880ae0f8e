// A user's C++ program: a buffer through the installed C++ layer and back.
#include <vo2.hpp>

#include <iostream>
#include <string>

int main() {
  std::string text;
  for (int i = 0; i < 4096; i++) text += "abcabd"[i % 6];
  const std::string packed = vo2::compress(text);
  if (vo2::decompress(packed) != text) {
    std::cerr << "round trip failed\n";
    return 1;
  }
  std::cout << "vo2.hpp: " << text.size() << " -> " << packed.size() << " bytes and back\n";
  return 0;
}
