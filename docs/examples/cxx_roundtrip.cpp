// cxx_roundtrip: compresses a file (or a built-in text) three ways with the
// C++ layer of libvo2 and checks that each way gives the original back.
//
//   cxx_roundtrip [INPUT [OUTPUT.vo2]]
//
// Build: c++ -std=c++17 cxx_roundtrip.cpp -lvo2
#include <vo2.hpp>

#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

int main(int argc, char **argv) {
  std::string data = "The quick brown fox jumps over the lazy dog.\n";
  if (argc > 1) {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::cerr << "cannot open " << argv[1] << "\n";
      return 1;
    }
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string path = argc > 2 ? argv[2] : "cxx_roundtrip.vo2";

  try {
    // 1. Whole buffers.
    const std::string packed = vo2::compress(data);  // level 9, work factor 30
    if (vo2::decompress(packed) != data) throw std::runtime_error("buffer round trip differs");
    std::cout << data.size() << " bytes -> " << packed.size() << " bytes\n";

    // 2. Streams: compress into a file, read it back.
    {
      std::ofstream file(path, std::ios::binary);
      vo2::ostream out(file);
      out.exceptions(std::ios::badbit);  // failures throw vo2::error
      out << data;
      out.close();  // finishes the compressed stream; the destructor would too
    }
    {
      std::ifstream file(path, std::ios::binary);
      vo2::istream in(file);
      in.exceptions(std::ios::badbit);
      const std::string back((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      if (back != data) throw std::runtime_error("stream round trip differs");
    }

    // 3. An engine driven with small buffers of our own.
    vo2::compressor engine(1);
    std::vector<char> room(4096);
    std::string steps;
    vo2::input_span rest(data);
    for (;;) {
      const vo2::step_result r = engine.step(rest, room, vo2::action::finish);
      rest = rest.subspan(r.consumed);
      steps.append(room.data(), r.produced);
      if (r.status == VO_STREAM_END) break;
    }
    if (vo2::decompress(steps) != data) throw std::runtime_error("engine round trip differs");

    // Damaged data are reported with the library's status code.
    std::string damaged = packed;
    damaged.resize(damaged.size() / 2);
    try {
      vo2::decompress(damaged);
    } catch (const vo2::error &e) {
      std::cout << "damaged data: " << e.name() << " (" << e.code() << ")\n";
    }
  } catch (const vo2::error &e) {
    std::cerr << e.what() << "\n";
    return 1;
  } catch (const std::exception &e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::cout << "round trips ok\n";
  return 0;
}
