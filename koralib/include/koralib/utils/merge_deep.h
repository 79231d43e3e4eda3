// Deep merge of nested maps by key paths: how the structure derivation lays parameters over
// its nodes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "koralib/core/stream.h"
#include "koralib/core/value.h"

namespace koralib::utils {

using KeyPath = std::vector<std::string>;
using PathLeaf = std::pair<KeyPath, Value>;

// Every leaf of `d` with its key path (`ks_prev` first), in the order of the entries; maps of
// any depth are entered, lists and all other values are leaves, and an empty nested map gives
// nothing. The stream reads `d` as it goes: `d` must outlive it and stay unchanged.
StreamPtr<PathLeaf> expand_dict(const Map& d, KeyPath ks_prev = {});

// A new map holding every leaf of the inputs at its key path, later inputs overwriting earlier
// leaves. Keys keep the position of their first insertion; lists are replaced whole; empty
// nested maps vanish. Where one input has a leaf and a later one a map at the same path (or the
// other way round), the later one replaces the earlier one whole.
Map merge_deep(const std::vector<const Map*>& inputs);

template <class... M>
Map merge_deep(const Map& first, const M&... rest) {
  return merge_deep(std::vector<const Map*>{&first, &rest...});
}

}  // namespace koralib::utils
