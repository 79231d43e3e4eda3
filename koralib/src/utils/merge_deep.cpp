/*
 * Flattens nested maps into a stream of key paths with their non-map values, and merges maps by
 * replaying those leaves into one result in input order, so that later inputs win key by key.
 */
#include "koralib/utils/merge_deep.h"

namespace koralib::utils {

namespace {

// Depth-first over the maps, one frame per map being visited.
class ExpandStream : public Stream<PathLeaf> {
 public:
  ExpandStream(const Map& d, KeyPath prefix) : path_(std::move(prefix)) {
    stack_.push_back({&d, d.begin()});
  }

  bool next(PathLeaf& out) override {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.it == f.map->end()) {
        stack_.pop_back();
        if (!stack_.empty()) path_.pop_back();
        continue;
      }
      // The iterator moves on before the push below, which may reallocate stack_ and leave f
      // dangling.
      const auto& [k, v] = *f.it++;
      if (const Map* m = v.map_if()) {
        path_.push_back(k);
        stack_.push_back({m, m->begin()});
        continue;
      }
      out.first = path_;
      out.first.push_back(k);
      out.second = v;
      return true;
    }
    return false;
  }

 private:
  struct Frame {
    const Map* map;
    Map::const_iterator it;
  };
  KeyPath path_;
  std::vector<Frame> stack_;
};

}  // namespace

// The stream points into d, which must outlive it. An empty map yields no leaf, so a merge drops
// it.
StreamPtr<PathLeaf> expand_dict(const Map& d, KeyPath ks_prev) {
  return std::make_unique<ExpandStream>(d, std::move(ks_prev));
}

Map merge_deep(const std::vector<const Map*>& inputs) {
  Map out;
  for (const Map* in : inputs) {
    auto leaves = expand_dict(*in);
    PathLeaf pl;
    while (leaves->next(pl)) {
      Map* m = &out;
      for (size_t i = 0; i + 1 < pl.first.size(); ++i) {
        Value& slot = (*m)[pl.first[i]];
        // A plain value gives way to a map: {a: 1} then {a: {b: 2}} ends as {a: {b: 2}}, the
        // reverse order as {a: 1}.
        if (!slot.is_map()) slot = Map{};
        m = &slot.as_map();
      }
      m->set(pl.first.back(), std::move(pl.second));
    }
  }
  return out;
}

}  // namespace koralib::utils
