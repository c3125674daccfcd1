// am-dump FILE: prints an Automerge file's content as typed JSON (heads, actors, counts, typed
// value, plain value). Exit 0 on success, 1 on usage or read errors, 2 when the file does not load.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "automerge/document.hpp"
#include "automerge/dump.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: am-dump FILE\n";
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "am-dump: cannot read " << argv[1] << "\n";
    return 1;
  }
  automerge::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = automerge::Document::load(bytes);
  if (!doc) {
    std::cerr << "am-dump: " << argv[1] << " does not load: " << doc.error() << "\n";
    return 2;
  }
  auto json = automerge::describe_json(*doc);
  if (!json) {
    std::cerr << "am-dump: " << argv[1] << ": " << json.error() << "\n";
    return 2;
  }
  std::cout << *json << "\n";
  return 0;
}
