// KoraConfigParser over any bytes, decoded from cp1250 as the constructor reads a file: every
// read the callers make, then the document written and read back, which must keep its
// sections, keys, values and their order, and must encode back to cp1250.
#include <string>

#include "common/check.h"
#include "common/entry.h"
#include "koralib/configparser/configparser.h"

using namespace koralib;
using configparser::KoraConfigParser;

namespace {

void query(const KoraConfigParser& cp, const std::string& s) {
  for (const auto& item : cp.section_items(s)) {
    const std::string& k = item.first;
    KORA_CHECK(cp.get(s, k) == item.second, "get gives the listed value");
    (void)cp.getint(s, k, 0);
    (void)cp.getfloat(s, k, 0.0);
    (void)cp.located(s, k);
    kora_fuzz::tolerate([&] { (void)cp.getint(s, k); });
    kora_fuzz::tolerate([&] { (void)cp.getfloat(s, k); });
  }
}

}  // namespace

KORA_FUZZ_TARGET(ini) {
  kora_fuzz::tolerate([&] {
    KoraConfigParser cp;
    cp.read_string(configparser::decode(data, "cp1250", "fuzz.ini"), "fuzz.ini");
    for (const auto& s : cp.section_names()) query(cp, s);
    query(cp, KoraConfigParser::DEFAULT_SECTION);

    std::string text = cp.to_text();
    KORA_CHECK(configparser::decode(configparser::encode(text, "cp1250", "out.ini"), "cp1250",
                                    "out.ini") == text,
               "a document read from cp1250 writes back in cp1250");
    KoraConfigParser back;
    back.read_string(text, "out.ini");
    KORA_CHECK(back.section_names() == cp.section_names(), "sections survive writing");
    KORA_CHECK(back.defaults() == cp.defaults(), "the default section survives writing");
    for (const auto& s : cp.section_names())
      KORA_CHECK(back.section_items(s) == cp.section_items(s), "keys and values survive writing");
  });
}
