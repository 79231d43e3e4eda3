// Exchange records, placement and parameter files.
#include <fmt/format.h>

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

using Kind = comm::ExchangeKind;
using comm::exchange_kind;

// A section given on the command line wins; otherwise the kind supplies its own. Reading and
// writing share this, so both address the same section by default.
std::string section_of(const Args& a, const Kind& k) {
  return opt_arg(a, "<section>").value_or(k.section);
}

// The map is moved out of the local value, which is discarded right after, so a large record is
// not copied. The argument what only names the command in the error text.
Map stdin_map(const char* what) {
  Value in = read_stdin_json();
  if (!in.is_map())
    throw koralib::TypeError(fmt::format("{}: standard input must hold one JSON object", what));
  return std::move(in.as_map());
}

// Without --base-ini the mapping is empty rather than an error. Reading and writing the same file
// should be given the same option, since both pass the mapping on.
koralib::utils::SiloToBin silo_to_bin(const Args& a) {
  auto base = opt_arg(a, "--base-ini");
  return base ? koralib::utils::load_silo_to_bin_mapping(*base) : koralib::utils::SiloToBin{};
}

int cmd_exchange_read(const Args& a) {
  std::string fn = arg(a, "<fn>");
  auto kind = opt_arg(a, "<kind>");
  // Without a kind the file is read as a whole and no section applies; with one, only that kind's
  // record is read.
  if (!kind) {
    emit(comm::read_complete_ini(fn));
    return 0;
  }
  const Kind& k = exchange_kind(*kind);
  auto rec = k.read(fn, section_of(a, k));
  // A record that is not there is still answered with one empty value and exit status 0, so a
  // caller must look at the output to tell.
  emit(rec ? Value(std::move(*rec)) : Value());
  return 0;
}

int cmd_exchange_write(const Args& a) {
  const Kind& k = exchange_kind(arg(a, "<kind>"));
  // Standard input is read and checked before the file is touched: input that is not a JSON object
  // raises here, and the write below does not happen.
  Map rec = stdin_map("exchange write");
  k.write(rec, arg(a, "<fn>"), section_of(a, k));
  return 0;
}

int cmd_placements_read(const Args& a) {
  emit(comm::placements_from_ini_f(arg(a, "<fn>"), silo_to_bin(a)));
  return 0;
}

int cmd_placements_write(const Args& a) {
  // As in exchange write, bad input raises before the output file is touched.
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

// The names hold two words with a space between, so each read and write pair registers as two
// separate commands.
const Register reg_exchange_read("exchange read", cmd_exchange_read);
const Register reg_exchange_write("exchange write", cmd_exchange_write);
const Register reg_placements_read("placements read", cmd_placements_read);
const Register reg_placements_write("placements write", cmd_placements_write);
const Register reg_parameters_read("parameters read", cmd_parameters_read);
const Register reg_parameters_write("parameters write", cmd_parameters_write);

}  // namespace
}  // namespace koratool
