/*
 * Converts a window layout to JSON text and back, and stores that text in a file. Writing goes
 * from save_layout through layout_to_json to a temporary file that is renamed; reading goes from
 * load_layout through layout_from_json, which checks the kind of each field it reads before using
 * it. Small helpers do those checks and raise their errors through bad(), so the messages share
 * one form. The keys written and the keys read must be kept in step.
 */
#include "core/view_layout.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "koralib/core/value.h"

namespace tracelens {

using koralib::List;
using koralib::Map;
using koralib::Value;
using koralib::ValueError;

namespace {

Value opt(const std::optional<double>& v) { return v ? Value(*v) : Value(nullptr); }

Value range(const std::optional<ViewLayout::Range>& r) {
  if (!r) return Value(nullptr);
  return Value(List{r->first, r->second});
}

// Never returns, so callers may use a value straight after the check that would have led here.
[[noreturn]] void bad(const std::string& what, const std::string& want) {
  throw ValueError("layout: " + what + " must be " + want);
}

const Value* member(const Map& m, const char* key) { return m.find(key); }

// A missing key and null both give nullopt; a value of another kind throws. `where` is the prefix
// for the message: "cursors." with "t1" gives "layout: cursors.t1 must be a number or null".
std::optional<double> number_or_null(const Map& m, const char* key, const std::string& where) {
  const Value* v = member(m, key);
  if (!v || v->is_none()) return std::nullopt;
  if (!v->is_number()) bad(where + key, "a number or null");
  return v->as_number();
}

// The length is tested before the two elements are looked at, so a shorter list ends in the
// message and not in a read past its end.
std::optional<ViewLayout::Range> range_or_null(const Map& m, const char* key) {
  const Value* v = member(m, key);
  if (!v || v->is_none()) return std::nullopt;
  if (!v->is_list() || v->as_list().size() != 2 || !v->as_list()[0].is_number() ||
      !v->as_list()[1].is_number())
    bad(std::string("view.") + key, "a list of two numbers or null");
  return ViewLayout::Range{v->as_list()[0].as_number(), v->as_list()[1].as_number()};
}

// The result points into the parsed document and must not be used after that is gone.
const Map* map_or_null(const Map& m, const char* key) {
  const Value* v = member(m, key);
  if (!v || v->is_none()) return nullptr;
  if (!v->is_map()) bad(key, "an object");
  return &v->as_map();
}

// A missing or null flag reads as false, the default of the panel fields in ViewLayout.
bool flag(const Map& m, const char* key, const std::string& where) {
  const Value* v = member(m, key);
  if (!v || v->is_none()) return false;
  if (!v->is_bool()) bad(where + key, "true or false");
  return v->as_bool();
}

}  // namespace

// Unset lanes, ranges and cursors are written as null instead of being left out; the reader treats
// both alike.
std::string layout_to_json(const ViewLayout& l) {
  List signals;
  for (const auto& s : l.traces) {
    Map m;
    m.push_back("name", s.name);
    m.push_back("colour", s.colour);
    m.push_back("lane", s.lane ? Value(*s.lane) : Value(nullptr));
    signals.push_back(std::move(m));
  }
  Map view, cursors, panels, root;
  view.push_back("t", range(l.time_range));
  view.push_back("v", range(l.value_range));
  cursors.push_back("t1", opt(l.t1));
  cursors.push_back("t2", opt(l.t2));
  cursors.push_back("v1", opt(l.v1));
  cursors.push_back("v2", opt(l.v2));
  panels.push_back("measure", l.measure_open);
  panels.push_back("tab", l.measure_tab);
  panels.push_back("overlay", l.overlay_open);
  panels.push_back("values", l.values_open);
  // One member a line: the file is small and people read it.
  std::string out = "{\"version\": " + std::to_string(ViewLayout::VERSION);
  out += ",\n \"signals\": " + koralib::to_json(Value(std::move(signals)));
  out += ",\n \"filter\": " + koralib::to_json(Value(l.filter));
  out += ",\n \"view\": " + koralib::to_json(Value(std::move(view)));
  out += ",\n \"cursors\": " + koralib::to_json(Value(std::move(cursors)));
  out += ",\n \"panels\": " + koralib::to_json(Value(std::move(panels)));
  out += "}\n";
  return out;
}

ViewLayout layout_from_json(const std::string& text) {
  Value root;
  try {
    root = koralib::parse_json(text);
  } catch (const koralib::KoraError& e) {
    throw ValueError(std::string("layout: not a JSON document: ") + e.what());
  }
  if (!root.is_map()) bad("the document", "a JSON object");
  const Map& m = root.as_map();
  // The version is judged before any other field, so a newer layout is refused for its version and
  // not for some field that has changed its kind.
  const Value* version = member(m, "version");
  if (!version || !version->is_int()) bad("version", "a whole number");
  if (version->as_int() > ViewLayout::VERSION || version->as_int() < 1)
    throw ValueError("layout: version " + std::to_string(version->as_int()) +
                     " is not one this tracelens reads (1 to " +
                     std::to_string(ViewLayout::VERSION) + ")");
  ViewLayout l;
  if (const Value* s = member(m, "signals"); s && !s->is_none()) {
    if (!s->is_list()) bad("signals", "a list");
    for (const auto& item : s->as_list()) {
      if (!item.is_map()) bad("each signal", "an object");
      const Map& sm = item.as_map();
      const Value* name = member(sm, "name");
      if (!name || !name->is_text() || name->as_text().empty()) bad("signal name", "a text");
      // A signal without a colour keeps the empty string, so whoever applies the layout must
      // expect one.
      ViewLayout::Signal sig{name->as_text(), "", std::nullopt};
      if (const Value* c = member(sm, "colour"); c && !c->is_none()) {
        if (!c->is_text()) bad("colour of " + sig.name, "a text such as \"#00FF00\"");
        sig.colour = c->as_text();
      }
      if (const Value* lane = member(sm, "lane"); lane && !lane->is_none()) {
        // The same range that find_lowest_unused_number hands out. It is tested before the cast,
        // so the value is sure to fit an int.
        if (!lane->is_int() || lane->as_int() < 0 || lane->as_int() > 999)
          bad("lane of " + sig.name, "a whole number from 0 to 999");
        sig.lane = static_cast<int>(lane->as_int());
      }
      l.traces.push_back(std::move(sig));
    }
  }
  if (const Value* f = member(m, "filter"); f && !f->is_none()) {
    if (!f->is_text()) bad("filter", "a text");
    l.filter = f->as_text();
  }
  if (const Map* v = map_or_null(m, "view")) {
    l.time_range = range_or_null(*v, "t");
    l.value_range = range_or_null(*v, "v");
  }
  if (const Map* c = map_or_null(m, "cursors")) {
    l.t1 = number_or_null(*c, "t1", "cursors.");
    l.t2 = number_or_null(*c, "t2", "cursors.");
    l.v1 = number_or_null(*c, "v1", "cursors.");
    l.v2 = number_or_null(*c, "v2", "cursors.");
  }
  if (const Map* p = map_or_null(m, "panels")) {
    l.measure_open = flag(*p, "measure", "panels.");
    if (const Value* t = member(*p, "tab"); t && !t->is_none()) {
      if (!t->is_text()) bad("panels.tab", "a text");
      l.measure_tab = t->as_text();
    }
    l.overlay_open = flag(*p, "overlay", "panels.");
    l.values_open = flag(*p, "values", "panels.");
  }
  return l;
}

void save_layout(const ViewLayout& l, const std::string& fn) {
  // Beside the target means on the same file system, which the rename needs.
  const std::string tmp = fn + ".part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw koralib::IoError("cannot write the layout " + fn + ": cannot create " + tmp);
    out << layout_to_json(l);
    // Buffered bytes may fail to reach the disk only at the close, so the stream is tested after
    // it. Nothing has touched fn by then, and removing the temporary file leaves no trace of the
    // attempt.
    out.close();
    if (!out) {
      std::remove(tmp.c_str());
      throw koralib::IoError("cannot write the layout " + fn + " (disk full?)");
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, fn, ec);
  if (ec) {
    std::remove(tmp.c_str());
    throw koralib::IoError("cannot write the layout " + fn + ": " + ec.message());
  }
}

ViewLayout load_layout(const std::string& fn) {
  std::ifstream in(fn, std::ios::binary);
  if (!in) throw koralib::IoError("cannot open the layout " + fn);
  // A layout is a few KB; a recording chosen by mistake must not be read whole.
  std::error_code ec;
  auto size = std::filesystem::file_size(fn, ec);
  // The limit is 1048576 bytes, and a file of just that size is still read. When the size can't be
  // found out, reading goes on without this check.
  if (!ec && size > (1u << 20)) throw ValueError("layout " + fn + ": larger than 1 MiB, no layout");
  std::ostringstream text;
  text << in.rdbuf();
  try {
    return layout_from_json(text.str());
  } catch (const koralib::KoraError& e) {
    // Puts the file name before the message, as in "a.json: layout: version 2 is not one this
    // tracelens reads (1 to 1)".
    throw ValueError(fn + ": " + e.what());
  }
}

}  // namespace tracelens
