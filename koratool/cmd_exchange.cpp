// Exchange records, placement and parameter files.
#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>

#include "command.h"
#include "koralib/comm/exchange.h"
#include "koralib/comm/parameters.h"
#include "koralib/comm/placements.h"
#include "koralib/core/error.h"
#include "koralib/utils/signal_maps.h"

namespace koratool {
namespace {

namespace comm = koralib::comm;
using koralib::Map;
using koralib::Value;

struct Kind {
  const char* name;
  std::function<std::optional<Map>(const std::string&, const std::string&)> read;
  std::function<void(const Map&, const std::string&, const std::string&)> write;
  const char* section;
};

const Kind KINDS[] = {
    {"recipe", [](auto& fn, auto& s) { return comm::recipe_from_ini_f(fn, s); },
     [](auto& r, auto& fn, auto& s) { comm::recipe_to_ini_f(r, fn, s); }, "Recipe"},
    {"order", [](auto& fn, auto& s) { return comm::order_from_ini_f(fn, s); },
     [](auto& r, auto& fn, auto& s) { comm::order_to_ini_f(r, fn, s); }, "Order"},
    {"batch_request", [](auto& fn, auto& s) { return comm::batch_request_from_ini_f(fn, s); },
     [](auto& r, auto& fn, auto& s) { comm::batch_request_to_ini_f(r, fn, s); }, "Batch_Request"},
    {"batch_evidence1", [](auto& fn, auto& s) { return comm::batch_evidence1_from_ini_f(fn, s); },
     [](auto& r, auto& fn, auto& s) { comm::batch_evidence1_to_ini_f(r, fn, s); },
     "Batch_Evidence1"},
    {"batch_evidence2", [](auto& fn, auto& s) { return comm::batch_evidence2_from_ini_f(fn, s); },
     [](auto& r, auto& fn, auto& s) { comm::batch_evidence2_to_ini_f(r, fn, s); },
     "Batch_Evidence2"},
};

const Kind& kind_of(const std::string& name) {
  for (const auto& k : KINDS)
    if (name == k.name) return k;
  throw koralib::ValueError(fmt::format(
      "unknown exchange kind {} (recipe, order, batch_request, batch_evidence1, batch_evidence2)",
      name));
}

std::string section_of(const Args& a, const Kind& k) {
  return opt_arg(a, "<section>").value_or(k.section);
}

Map stdin_map(const char* what) {
  Value in = read_stdin_json();
  if (!in.is_map())
    throw koralib::TypeError(fmt::format("{}: standard input must hold one JSON object", what));
  return std::move(in.as_map());
}

koralib::utils::SiloToBin silo_to_bin(const Args& a) {
  auto base = opt_arg(a, "--base-ini");
  return base ? koralib::utils::load_silo_to_bin_mapping(*base) : koralib::utils::SiloToBin{};
}

int cmd_exchange_read(const Args& a) {
  std::string fn = arg(a, "<fn>");
  auto kind = opt_arg(a, "<kind>");
  if (!kind) {
    emit(comm::read_complete_ini(fn));
    return 0;
  }
  const Kind& k = kind_of(*kind);
  auto rec = k.read(fn, section_of(a, k));
  emit(rec ? Value(std::move(*rec)) : Value());
  return 0;
}

int cmd_exchange_write(const Args& a) {
  const Kind& k = kind_of(arg(a, "<kind>"));
  Map rec = stdin_map("exchange write");
  k.write(rec, arg(a, "<fn>"), section_of(a, k));
  return 0;
}

int cmd_placements_read(const Args& a) {
  emit(comm::placements_from_ini_f(arg(a, "<fn>"), silo_to_bin(a)));
  return 0;
}

int cmd_placements_write(const Args& a) {
  Map placements = stdin_map("placements write");
  comm::placements_to_ini_f(placements, arg(a, "<fn>"), silo_to_bin(a));
  return 0;
}

int cmd_parameters_read(const Args& a) {
  emit(comm::parameters_from_ini_f(arg(a, "<fn>"), silo_to_bin(a)));
  return 0;
}

int cmd_parameters_write(const Args& a) {
  Map parameters = stdin_map("parameters write");
  comm::parameters_to_ini_f(parameters, arg(a, "<fn>"), silo_to_bin(a));
  return 0;
}

const Register reg_exchange_read("exchange read", cmd_exchange_read);
const Register reg_exchange_write("exchange write", cmd_exchange_write);
const Register reg_placements_read("placements read", cmd_placements_read);
const Register reg_placements_write("placements write", cmd_placements_write);
const Register reg_parameters_read("parameters read", cmd_parameters_read);
const Register reg_parameters_write("parameters write", cmd_parameters_write);

}  // namespace
}  // namespace koratool
