// The plant's files: naming context, structure, INI files, exchange records, placements,
// parameters, and the listing of data directories.
#include "common.h"
#include "analysis/context.h"
#include "koralib/comm/exchange.h"
#include "koralib/comm/parameters.h"
#include "koralib/comm/placements.h"
#include "koralib/configparser/configparser.h"
#include "koralib/koradir/list.h"
#include "koralib/structure/base_ini.h"
#include "koralib/structure/signals.h"
#include "koralib/utils/ini_writers.h"
#include "koralib/utils/signal_maps.h"

namespace kpy {

namespace {

template <class M>
py::dict plain_dict(const M& m) {
  py::dict out;
  for (const auto& [k, v] : m) out[py::str(k)] = v;
  return out;
}

py::dict items_dict(const koralib::configparser::Items& items) {
  py::dict out;
  for (const auto& [k, v] : items) out[py::str(k)] = v;
  return out;
}

// An empty optional becomes None, which keeps a missing map apart from one that is present but has
// no entries, an empty dict.
py::object optional_map(std::optional<koralib::Map> m) {
  return m ? py::object(to_py(*m)) : py::object(py::none());
}

// Without a base.ini the result is an empty map, which the readers and writers below are handed
// like any other.
koralib::utils::SiloToBin silo_to_bin(const Path& base_ini) {
  return base_ini ? koralib::utils::load_silo_to_bin_mapping(*base_ini)
                  : koralib::utils::SiloToBin{};
}

// The entries of a directory's listing as a Python iterator, walked as they are asked for.
class Listing {
 public:
  Listing(std::string path, bool recursive) : path_(std::move(path)), recursive_(recursive) {}
  // The first call opens the listing, so building the object does not touch the directory and an
  // error in opening it is raised here. Such an error leaves done_ false and entries_ empty, so
  // the next call tries to open again.
  py::dict next() {
    if (done_) throw py::stop_iteration();
    if (!entries_) entries_ = koralib::koradir::koradir_list(path_, recursive_);
    bool got = false;
    try {
      got = entries_->next(entry_);
    } catch (...) {
      // An error in mid-walk ends the listing for good: the caller sees it once, and a further
      // call gets StopIteration instead of a stream in an unknown state.
      done_ = true;
      entries_.reset();
      throw;
    }
    if (!got) {
      // The flag is needed because entries_ is emptied too: without it, a call after the end would
      // open the directory anew and start over.
      done_ = true;
      entries_.reset();
      throw py::stop_iteration();
    }
    // The entry's map, with names that open again.
    py::dict out;
    out["fn"] = fs_name(entry_.fn);
    out["ffn"] = fs_name(entry_.ffn);
    // These two keys exist only for an entry inside a zip, so Python code must test for them or
    // use get().
    if (entry_.is_in_zip) {
      out["is_in_zip"] = 1;
      out["ffn_zip"] = fs_name(entry_.ffn_zip);
    }
    return out;
  }

 private:
  std::string path_;
  bool recursive_;
  bool done_ = false;
  koralib::StreamPtr<koralib::koradir::ListingEntry> entries_;
  // Refilled by each step of the stream; next() copies from it into a fresh dict, so dicts handed
  // out earlier do not change.
  koralib::koradir::ListingEntry entry_;
};

}  // namespace

void bind_plant(py::module_& m) {
  using namespace py::literals;
  namespace comm = koralib::comm;
  // pybind11 builds a LogFlush before each bound call and destroys it afterwards, also when the
  // call throws.
  auto guard = py::call_guard<LogFlush>();

  m.def(
      "context",
      [](const Path& structure_hjson, const Path& base_ini, const Path& settings_ini) {
        auto ctx = tracelens::resolve_context(structure_hjson, base_ini, settings_ini);
        return py::make_tuple(plain_dict(ctx.ior_to_base), plain_dict(ctx.coeffs),
                              plain_dict(ctx.offs));
      },
      "structure_hjson"_a, "base_ini"_a, "settings_ini"_a, guard);
  m.def(
      "structure_hjson",
      [](const std::string& fn) {
        return to_py(koralib::structure::structure_from_structure_hjson_pre(fn));
      },
      "fn"_a, guard);
  m.def(
      "structure_base",
      [](const std::string& base_ini, const std::string& parameters_ini, const Path& settings_ini) {
        return to_py(koralib::structure::structure_from_base_ini_pre(base_ini, parameters_ini,
                                                                     settings_ini));
      },
      "base_ini"_a, "parameters_ini"_a, "settings_ini"_a, guard);
  m.def(
      "symbolic_names",
      [](py::handle structure) {
        return to_py(
            koralib::structure::find_signal_symbolic_names(map_from_py(structure, "structure")));
      },
      "structure"_a, guard);

  m.def(
      "ini_read",
      [](const std::string& fn) {
        koralib::configparser::KoraConfigParser cp(fn);
        py::dict out;
        // Empty defaults are left out, so a result without this key means that the parser holds
        // none.
        if (!cp.defaults().empty()) out["DEFAULT"] = items_dict(cp.defaults());
        for (const auto& s : cp.section_names()) out[py::str(s)] = items_dict(cp.section_items(s));
        return out;
      },
      "fn"_a, guard);
  m.def(
      "ini_write",
      [](const std::string& fn, const std::string& section, py::handle d, const Path& prefix,
         bool nested) {
        koralib::Map map = map_from_py(d, "d");
        // The prefix reaches only the flat writer; with nested set it is ignored.
        if (nested)
          koralib::utils::nested_dict_to_ini_f(map, fn, section);
        else
          koralib::utils::dict_to_ini_f(map, fn, section, prefix);
      },
      "fn"_a, "section"_a, "d"_a, "prefix"_a, "nested"_a, guard);

  m.def(
      "exchange_read",
      [](const std::string& fn, const Path& kind, const Path& section) -> py::object {
        // With no kind the complete file is read and section goes unused.
        if (!kind) return to_py(comm::read_complete_ini(fn));
        const auto& k = comm::exchange_kind(*kind);
        // A section given by the caller wins over the kind's own; None comes back when the reader
        // yields no map.
        return optional_map(k.read(fn, section.value_or(k.section)));
      },
      "fn"_a, "kind"_a, "section"_a, guard);
  m.def(
      "exchange_write",
      [](const std::string& fn, const std::string& kind, py::handle record, const Path& section) {
        const auto& k = comm::exchange_kind(kind);
        // The record is converted before the writer runs, so a wrong key or value type raises
        // TypeError before anything is written.
        k.write(map_from_py(record, "record"), fn, section.value_or(k.section));
      },
      "fn"_a, "kind"_a, "record"_a, "section"_a, guard);

  // The two unit files, read and written through the silo-to-bin map of a base.ini.
  using SiloToBin = koralib::utils::SiloToBin;
  struct UnitFile {
    const char* read_name;
    const char* write_name;
    const char* what;
    koralib::Map (*read)(const std::string&, const SiloToBin&);
    void (*write)(const koralib::Map&, const std::string&, const SiloToBin&);
  };
  // Static because the lambdas bound below keep references to these rows and run long after this
  // function has returned; a local array would leave them dangling.
  static const UnitFile unit_files[] = {
      {"placements_read", "placements_write", "placements",
       [](const std::string& fn, const SiloToBin& m) { return comm::placements_from_ini_f(fn, m); },
       [](const koralib::Map& d, const std::string& fn, const SiloToBin& m) {
         comm::placements_to_ini_f(d, fn, m);
       }},
      {"parameters_read", "parameters_write", "parameters", comm::parameters_from_ini_f,
       comm::parameters_to_ini_f},
  };
  for (const auto& f : unit_files) {
    m.def(
        f.read_name,
        [&f](const std::string& fn, const Path& base_ini) {
          return to_py(f.read(fn, silo_to_bin(base_ini)));
        },
        "fn"_a, "base_ini"_a, guard);
    // The field what serves twice, as the keyword argument's name and as the start of conversion
    // errors: the first row gives placements_write(fn, placements=..., base_ini=...), and a bad
    // value under key a is reported as placements['a'].
    m.def(
        f.write_name,
        [&f](const std::string& fn, py::handle d, const Path& base_ini) {
          f.write(map_from_py(d, f.what), fn, silo_to_bin(base_ini));
        },
        "fn"_a, py::arg(f.what), "base_ini"_a, guard);
  }

  py::class_<Listing>(m, "Listing", "The entries of a directory's listing, one at a time.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &Listing::next, guard);
  m.def(
      "list", [](std::string path, bool recursive) { return Listing(std::move(path), recursive); },
      "path"_a, "recursive"_a, guard);
}

}  // namespace kpy
