// Writes the demo plant's structure.hjson: the structure derived from base.ini,
// parameters.ini and settings.ini of the same directory, one member per line, so that the
// names the viewer shows and the names the derivation gives are the same.
//
// Usage: write_structure <set_dir>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "koralib/core/value.h"
#include "koralib/structure/base_ini.h"

namespace {

const char HEADER[] =
    "# Demo plant structure, derived from base.ini, parameters.ini and settings.ini beside this\n"
    "# file by demo/write_structure (build target write_structure); do not edit by hand. Node\n"
    "# keys and signal fields give the symbolic names the viewer shows.\n";

std::string key_text(const std::string& k) {
  static const std::regex plain("[A-Za-z_][A-Za-z0-9_]*");
  if (std::regex_match(k, plain)) return k;
  std::string out;
  koralib::append_json_string(out, k);
  return out;
}

void put_map(std::string& out, const koralib::Map& m, int depth) {
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  out += "{\n";
  for (const auto& [k, v] : m) {
    out += indent + "  " + key_text(k) + ": ";
    if (const koralib::Map* inner = v.map_if())
      put_map(out, *inner, depth + 1);
    else
      koralib::append_json(out, v);
    out += "\n";
  }
  out += indent + "}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_structure <set_dir>\n");
    return 2;
  }
  std::string dir = argv[1];
  try {
    koralib::Map s = koralib::structure::structure_from_base_ini_pre(
        dir + "/base.ini", dir + "/parameters.ini", dir + "/settings.ini");
    std::string text = HEADER;
    put_map(text, s, 0);
    text += "\n";
    std::ofstream f(dir + "/structure.hjson", std::ios::binary);
    f << text;
    if (!f.flush()) throw koralib::IoError("cannot write " + dir + "/structure.hjson");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
