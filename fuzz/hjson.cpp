// The Hjson reader over any bytes, as structure.hjson is read (UTF-8 checked first, the root
// an object), then the symbolic names taken from the result; and the general parse.
#include <string>

#include "common/entry.h"
#include "koralib/configparser/configparser.h"
#include "koralib/core/hjson.h"
#include "koralib/structure/signals.h"

using namespace koralib;

KORA_FUZZ_TARGET(hjson) {
  kora_fuzz::tolerate([&] {
    std::string text = configparser::decode(data, "UTF-8", "structure.hjson");
    kora_fuzz::tolerate([&] {
      Map structure = hjson::parse_object(text, "structure.hjson");
      (void)structure::find_signal_symbolic_names(structure);
    });
    kora_fuzz::tolerate([&] { (void)hjson::parse(text, "structure.hjson"); });
  });
}
