// The exchange readers over an INI document read from any bytes (cp1250): each kind's reader
// under its own section name and under the first sections the document holds.
#include <string>

#include "common/entry.h"
#include "koralib/comm/exchange.h"

using namespace koralib;
using configparser::KoraConfigParser;

namespace {

using Reader = std::optional<Map> (*)(const KoraConfigParser&, const std::string&);

constexpr Reader READERS[] = {comm::recipe_from_ini, comm::order_from_ini,
                              comm::batch_request_from_ini, comm::batch_evidence1_from_ini,
                              comm::batch_evidence2_from_ini};

}  // namespace

KORA_FUZZ_TARGET(exchange) {
  kora_fuzz::tolerate([&] {
    KoraConfigParser cp;
    cp.read_string(configparser::decode(data, "cp1250", "exchange.ini"), "exchange.ini");
    kora_fuzz::tolerate([&] { (void)comm::recipe_from_ini(cp); });
    kora_fuzz::tolerate([&] { (void)comm::order_from_ini(cp); });
    kora_fuzz::tolerate([&] { (void)comm::batch_request_from_ini(cp); });
    kora_fuzz::tolerate([&] { (void)comm::batch_evidence1_from_ini(cp); });
    kora_fuzz::tolerate([&] { (void)comm::batch_evidence2_from_ini(cp); });
    // Under other section names too (a few: each reader scans 500 material prefixes).
    auto sections = cp.section_names();
    if (sections.size() > 4) sections.resize(4);
    for (const auto& s : sections)
      for (Reader read : READERS) kora_fuzz::tolerate([&] { (void)read(cp, s); });
  });
}
