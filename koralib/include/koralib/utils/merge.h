// Stream tools over any record sequences: merging several by time, flattening nested lists.
#pragma once

#include <utility>
#include <vector>

#include "koralib/core/stream.h"

namespace koralib::utils {

// All records of the inputs in time order (when each input is in time order): the record with
// the smallest "t" among the inputs' first records goes next, a record without "t" counting as
// 0 and the earliest input winning a tie. Each input is read one record ahead and no further;
// the input a record came from is pulled again only when the next record is asked for.
Reading merge_iterables_by_t(std::vector<Reading> inputs);

template <class... More>
Reading merge_iterables_by_t(Reading first, More... more) {
  std::vector<Reading> inputs;
  inputs.reserve(1 + sizeof...(more));
  inputs.push_back(std::move(first));
  (inputs.push_back(std::move(more)), ...);
  return merge_iterables_by_t(std::move(inputs));
}

// The items of l depth first: a list is replaced by its own flattened items, at any depth;
// anything else (a record, a gap marker) is handed on as it is.
Reading flatten(Reading l);
Reading flatten(List l);

}  // namespace koralib::utils
