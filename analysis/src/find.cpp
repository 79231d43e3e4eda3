/*
 * Parses a text condition over signals into a tree and finds the time intervals in which it holds.
 * Parsing also collects the signal names; the caller supplies one step series per name, in that
 * same order, because the tree refers to signals by index. Intervals are first found on the series
 * as they are, then joined, clipped and filtered into events. Names can be raw or symbolic, and a
 * separate lookup turns them into raw ones or fails with the closest matches.
 */
#include "analysis/find.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "koralib/core/error.h"

namespace tracelens::find {

enum class Kind { signal, compare, negate, conj, disj };
enum class Op { lt, le, gt, ge, eq, ne };

// A signal or compare node has no kids, negate has exactly one, and conj and disj have at least
// two.
struct Node {
  Kind kind = Kind::signal;
  size_t name = 0;  // index into the condition's names, for signal and compare
  Op op = Op::eq;
  double number = 0;
  std::vector<std::unique_ptr<Node>> kids;
};

SyntaxError::SyntaxError(size_t column, std::string expected)
    : std::runtime_error(fmt::format("column {}: expected {}", column, expected)),
      column_(column),
      expected_(std::move(expected)) {}

// These are defined here because destroying the owned tree needs the complete Node type.
Condition::Condition() = default;
Condition::~Condition() = default;
Condition::Condition(Condition&&) noexcept = default;
Condition& Condition::operator=(Condition&&) noexcept = default;

namespace {

const char* const kOperand = "a signal name, \"!\" or \"(\"";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// Recursive descent with one method per level: "|" binds weakest, then "&", then "!", then a
// comparison. So "a | b & c" is a | (b & c), and "!a > 3" is !(a > 3). Each method leaves i_ just
// behind what it has read.
class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}

  std::unique_ptr<Node> parse_all(std::vector<std::string>& names) {
    names_ = &names;
    auto root = expr();
    skip();
    if (i_ < s_.size()) fail(after_operand_expectation(false));
    return root;
  }

 private:
  // Held by reference, so the text must outlive the parser.
  const std::string& s_;
  size_t i_ = 0;
  int depth_ = 0;
  bool after_signal_ = false;  // the last operand was a signal without a comparison
  std::vector<std::string>* names_ = nullptr;

  // The column is taken from i_, so i_ must stand at the offending character before this is
  // called.
  [[noreturn]] void fail(const std::string& expected) const { throw SyntaxError(i_ + 1, expected); }

  void skip() {
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
  }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }

  // What may follow a complete operand here.
  std::string after_operand_expectation(bool in_parens) const {
    // A comparison is offered only after a bare signal, the one operand that could still take one.
    std::string out = after_signal_ ? "a comparison, " : "";
    return out + (in_parens ? "\"&\", \"|\" or \")\"" : "\"&\", \"|\" or the end");
  }

  std::unique_ptr<Node> expr() {
    auto first = conj();
    skip();
    // A single operand is returned without a wrapper, and a chain becomes one flat node: "a | b |
    // c" has three kids.
    if (!at('|')) return first;
    auto n = std::make_unique<Node>();
    n->kind = Kind::disj;
    n->kids.push_back(std::move(first));
    while (at('|')) {
      ++i_;
      n->kids.push_back(conj());
      skip();
    }
    return n;
  }

  std::unique_ptr<Node> conj() {
    auto first = unary();
    skip();
    if (!at('&')) return first;
    auto n = std::make_unique<Node>();
    n->kind = Kind::conj;
    n->kids.push_back(std::move(first));
    while (at('&')) {
      ++i_;
      n->kids.push_back(unary());
      skip();
    }
    return n;
  }

  std::unique_ptr<Node> unary() {
    skip();
    // Besides giving the message, this guarantees that signal() can read s_[i_].
    if (i_ >= s_.size()) fail(kOperand);
    if (at('!')) {
      ++i_;
      auto n = std::make_unique<Node>();
      n->kind = Kind::negate;
      n->kids.push_back(unary());
      after_signal_ = false;
      return n;
    }
    if (at('(')) {
      ++i_;
      ++depth_;
      auto inner = expr();
      skip();
      if (!at(')')) fail(after_operand_expectation(true));
      ++i_;
      --depth_;
      after_signal_ = false;
      return inner;
    }
    auto n = std::make_unique<Node>();
    n->kind = Kind::signal;
    n->name = name_index(signal());
    after_signal_ = true;
    skip();
    // The node starts as a bare signal and turns into a comparison only if an operator follows.
    if (auto op = comparison()) {
      n->kind = Kind::compare;
      n->op = *op;
      skip();
      n->number = number();
      after_signal_ = false;
    }
    return n;
  }

  // A name used twice gets the same index. Indexes follow first appearance, which fixes the order
  // in which the series must be given.
  size_t name_index(const std::string& name) {
    auto it = std::find(names_->begin(), names_->end(), name);
    if (it != names_->end()) return static_cast<size_t>(it - names_->begin());
    names_->push_back(name);
    return names_->size() - 1;
  }

  std::string signal() {
    // A quoted name runs to the next quote with no escapes, so it can hold any character but a
    // quote.
    if (at('"')) {
      size_t open = i_++;
      size_t close = s_.find('"', i_);
      if (close == std::string::npos) {
        i_ = s_.size();
        fail("\"\\\"\" (the end of the quoted name)");
      }
      if (close == open + 1) fail("a name inside the quotes");
      i_ = close + 1;
      return s_.substr(open + 1, close - open - 1);
    }
    // An unquoted name is a word, optionally with a field and then an entry number, as in
    // "Silo1.sig_open.2"; names of another form must be quoted.
    if (!is_name_start(s_[i_])) fail(kOperand);
    size_t begin = i_;
    word();
    if (at('.')) {
      ++i_;
      if (i_ >= s_.size() || !is_name_start(s_[i_])) fail("a field name");
      word();
      if (at('.')) {
        ++i_;
        if (i_ >= s_.size() || !is_digit(s_[i_])) fail("an entry number");
        while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      }
    }
    return s_.substr(begin, i_ - begin);
  }

  void word() {
    while (i_ < s_.size() && is_name_char(s_[i_])) ++i_;
  }

  // Without an operator this returns none and leaves i_ in place, so the caller can go on with
  // "&", "|" or ")".
  std::optional<Op> comparison() {
    if (i_ >= s_.size()) return std::nullopt;
    char c = s_[i_];
    bool eq_next = i_ + 1 < s_.size() && s_[i_ + 1] == '=';
    if (c == '<' || c == '>') {
      i_ += eq_next ? 2 : 1;
      if (c == '<') return eq_next ? Op::le : Op::lt;
      return eq_next ? Op::ge : Op::gt;
    }
    if (c == '=') {
      ++i_;
      // A single "=" is refused at the character after it: "a = 3" fails at column 4.
      if (!at('=')) fail("\"=\"");
      ++i_;
      return Op::eq;
    }
    if (c == '!' && eq_next) {
      i_ += 2;
      return Op::ne;
    }
    return std::nullopt;
  }

  // The form is checked by hand before strtod sees it, so "inf", "nan" and hexadecimal are
  // refused.
  double number() {
    size_t begin = i_;
    if (at('+') || at('-')) ++i_;
    size_t digits = 0;
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_, ++digits;
    if (at('.')) {
      ++i_;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_, ++digits;
    }
    // Digits on both sides of the point count together: "5." and ".5" pass, "." alone does not.
    if (digits == 0) fail(i_ == begin ? "a number" : "a digit");
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (i_ >= s_.size() || !is_digit(s_[i_])) fail("a digit");
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    return std::strtod(s_.substr(begin, i_ - begin).c_str(), nullptr);
  }
};

// v is indexed by Node::name and must hold a known value for every signal. NaN would compare as
// unequal and so count as true for a bare signal; judge in intervals keeps it out.
bool holds(const Node& n, const std::vector<double>& v) {
  switch (n.kind) {
    case Kind::signal:
      return v[n.name] != 0;
    case Kind::compare: {
      double x = v[n.name];
      switch (n.op) {
        case Op::lt:
          return x < n.number;
        case Op::le:
          return x <= n.number;
        case Op::gt:
          return x > n.number;
        case Op::ge:
          return x >= n.number;
        case Op::eq:
          return x == n.number;
        case Op::ne:
          return x != n.number;
      }
      return false;
    }
    case Kind::negate:
      return !holds(*n.kids[0], v);
    case Kind::conj:
      for (const auto& k : n.kids)
        if (!holds(*k, v)) return false;
      return true;
    case Kind::disj:
      for (const auto& k : n.kids)
        if (holds(*k, v)) return true;
      return false;
  }
  return false;
}

}  // namespace

Condition parse(const std::string& text) {
  Condition c;
  Parser p(text);
  c.root_ = p.parse_all(c.names_);
  return c;
}

// The series must stand in the order of c.names(). The result is in time order without overlaps,
// and only an interval still running at hi is marked open.
std::vector<Event> intervals(const Condition& c, const std::vector<StepSeries>& series, double lo,
                             double hi) {
  const size_t k = c.names().size();
  if (series.size() != k)
    throw koralib::ValueError(
        fmt::format("the condition names {} signals but {} series were given", k, series.size()));
  std::vector<Event> out;
  if (!(lo < hi)) return out;
  // The series' change times merged: at each time every series moves past all of its points
  // there, so the condition is judged once per distinct time, on the values after them.
  std::vector<size_t> pos(k, 0);
  std::vector<double> value(k, 0);
  // The condition is judged only while every signal has a value. For "a | b" with a at 1 and b in
  // a break, it does not hold.
  size_t unknown = k;  // series without a value now (before the first point or in a break)
  std::vector<char> known(k, 0);
  auto advance_to = [&](double t) {
    for (size_t j = 0; j < k; ++j) {
      const auto& x = series[j].x;
      size_t p = pos[j];
      // The positions only move forward, so advance_to must be called with times that do not
      // decrease.
      if (p >= x.size() || x[p] > t) continue;
      while (p < x.size() && x[p] <= t) ++p;
      pos[j] = p;
      // Of several points at one time, the last one counts.
      double y = series[j].y[p - 1];
      bool now = !std::isnan(y);
      if (now != static_cast<bool>(known[j])) {
        if (now)
          --unknown;
        else
          ++unknown;
        known[j] = now;
      }
      value[j] = y;
    }
  };
  auto judge = [&] { return unknown == 0 && holds(c.root(), value); };

  // Sets the state from the values already held at lo, so a condition that is true there starts
  // its interval at lo.
  advance_to(lo);
  bool on = judge();
  double start = lo;
  for (;;) {
    double t = std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < k; ++j)
      if (pos[j] < series[j].x.size()) t = std::min(t, series[j].x[pos[j]]);
    if (!(t <= hi)) break;  // a change at hi itself ends an interval there, not open
    advance_to(t);
    bool now = judge();
    // Only a flip matters; a change of value that leaves the result as it was does not split the
    // interval.
    if (now == on) continue;
    if (now)
      start = t;
    else
      out.push_back(Event{start, t, false, false});
    on = now;
  }
  // The second test drops an interval that would begin exactly at hi and have no length.
  if (on && start < hi) out.push_back(Event{start, hi, true, false});
  return out;
}

// Expects the intervals sorted by start, since each is compared only with the last joined one. The
// order of steps matters: joining comes first, then the open mark, clipping to the range and the
// minimum length.
std::vector<Event> finish(std::vector<Event> raw, double end, const Options& options) {
  std::vector<Event> joined;
  for (const Event& e : raw) {
    // Touching intervals (from two files) are one event even without a join.
    if (!joined.empty()) {
      Event& last = joined.back();
      double gap = e.start - last.end;
      // With a join of 3, [0, 10] and [12, 20] have a gap of 2 and become [0, 20]. A gap of
      // exactly 3 keeps them apart.
      if (gap <= 0 || gap < options.join) {
        // An interval that ends inside the last one changes neither its end nor its open mark.
        if (e.end >= last.end) {
          last.end = e.end;
          last.open = e.open;
        }
        continue;
      }
    }
    joined.push_back(e);
  }
  std::vector<Event> out;
  for (Event e : joined) {
    // An interval open at the end of an earlier file is not open if the data goes on; the mark
    // stays only when the event reaches end.
    e.open = e.open && e.end >= end;
    if (e.open) e.end = end;
    if (e.end <= e.start) continue;
    if (options.from || options.to) {
      double a = options.from.value_or(-std::numeric_limits<double>::infinity());
      double b = options.to.value_or(std::numeric_limits<double>::infinity());
      // An event that merely touches the range at either edge is dropped.
      if (!(e.start < b && e.end > a)) continue;
      if (e.start < a) e.start = a, e.cut = true;
      if (e.end > b) e.end = b, e.cut = true;
    }
    // The length is measured after clipping: an event from 0 to 100 with from at 95 counts as 5
    // long.
    if (e.end - e.start < options.min) continue;
    out.push_back(e);
  }
  return out;
}

namespace {

// The raw name a node's field gives: the field's text, or entry `index` of a list field.
const std::string* field_name(const koralib::Map& structure, const std::string& name) {
  // The first two dots divide the name into node, field and entry.
  size_t dot = name.find('.');
  if (dot == std::string::npos) return nullptr;
  size_t dot2 = name.find('.', dot + 1);
  const koralib::Value* node = structure.find(name.substr(0, dot));
  const koralib::Map* m = node ? node->map_if() : nullptr;
  if (!m) return nullptr;
  std::string field = name.substr(dot + 1, dot2 == std::string::npos ? dot2 : dot2 - dot - 1);
  const koralib::Value* v = m->find(field);
  if (!v) return nullptr;
  if (dot2 == std::string::npos) return v->text_if();
  std::string digits = name.substr(dot2 + 1);
  // At most nine digits keeps the number within the range of stoul.
  if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), is_digit) ||
      !v->is_list())
    return nullptr;
  size_t i = std::stoul(digits);
  const koralib::List& l = v->as_list();
  return i < l.size() ? l[i].text_if() : nullptr;
}

// Levenshtein distance that ignores case, held in a single row: "Silo" to "silos" is 1. diag keeps
// the previous row's value at j - 1, which row[j - 1] has already overwritten.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                  std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

// Lists each node field, or list entry, whose text is a known raw name, as pairs of symbolic and
// raw name sorted by the symbolic one.
std::vector<std::pair<std::string, std::string>> symbolic_names(
    const koralib::Map& structure, const std::set<std::string>& raw_names) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [node, fields] : structure) {
    const koralib::Map* m = fields.map_if();
    if (!m) continue;
    for (const auto& [field, v] : *m) {
      if (const std::string* t = v.text_if()) {
        if (raw_names.count(*t)) out.emplace_back(fmt::format("{}.{}", node, field), *t);
      } else if (v.is_list()) {
        const koralib::List& l = v.as_list();
        for (size_t i = 0; i < l.size(); ++i)
          if (const std::string* t = l[i].text_if(); t && raw_names.count(*t))
            out.emplace_back(fmt::format("{}.{}.{}", node, field, i), *t);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string resolve(const std::string& name, const koralib::Map& structure,
                    const std::set<std::string>& raw_names) {
  // A raw name wins over a symbolic reading of the same text.
  if (raw_names.count(name)) return name;
  if (const std::string* raw = field_name(structure, name); raw && raw_names.count(*raw))
    return *raw;
  // Raw and symbolic names compete as suggestions. The pairs sort by distance and then by name, so
  // ties come out in alphabetical order.
  std::vector<std::pair<size_t, std::string>> near;
  for (const auto& r : raw_names) near.emplace_back(edit_distance(name, r), r);
  for (const auto& [sym, raw] : symbolic_names(structure, raw_names))
    near.emplace_back(edit_distance(name, sym), sym);
  size_t n = std::min<size_t>(3, near.size());
  std::partial_sort(near.begin(), near.begin() + static_cast<long>(n), near.end());
  std::string closest;
  for (size_t i = 0; i < n; ++i) closest += (i ? ", " : "") + near[i].second;
  throw koralib::KeyError(closest.empty()
                              ? fmt::format("unknown signal {}", name)
                              : fmt::format("unknown signal {}; closest: {}", name, closest));
}

std::vector<Event> events(const Condition& c, const std::vector<StepSeries>& series, double end,
                          const Options& options) {
  // Searches from the very start of the series, so joining sees whole intervals before
  // options.from and options.to clip them.
  return finish(intervals(c, series, -std::numeric_limits<double>::infinity(), end), end, options);
}

}  // namespace tracelens::find
