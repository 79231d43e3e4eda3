/*
 * Expands named paths into a flat list of recordings and orders their summaries by start time.
 * Only what is found inside folders and zips is filtered by is_recording. time_order returns
 * pointers into the caller's vector, which must stay alive and unresized while they are used.
 */
#include "analysis/archive_files.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "koralib/koradir/list.h"

namespace tracelens::scan {

bool is_recording(const std::string& fn) {
  for (const char* s : {".jsons", ".jsons.xz", ".msgpack", ".msgpack.xz", ".dat"})
    if (fn.ends_with(s)) return true;
  return false;
}

std::vector<std::string> recordings_under(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    std::error_code ec;
    if (!std::filesystem::is_directory(p, ec)) {
      // A month archive named on its own is listed as a folder's archives are.
      if (p.ends_with(".zip") && std::filesystem::is_regular_file(p, ec)) {
        // A member is named as if the zip were a folder: "a.dat" in "m.zip" becomes "m.zip/a.dat".
        for (const auto& m : koralib::koradir::zip_members(p))
          if (is_recording(m)) out.push_back(p + "/" + m);
        continue;
      }
      out.push_back(p);  // named on purpose: read whatever it is, or fail on it
      continue;
    }
    auto entries = koralib::koradir::koradir_list(p, true);
    koralib::koradir::ListingEntry e;
    while (entries->next(e))
      if (is_recording(e.ffn)) out.push_back(e.ffn);
  }
  return out;
}

std::vector<const health::Summarised*> time_order(const std::vector<health::Summarised>& files) {
  std::vector<const health::Summarised*> order;
  // A NaN start has no place in time, and comparing it would break the strict ordering the sort
  // relies on.
  for (const auto& d : files)
    if (!std::isnan(d.first_t)) order.push_back(&d);
  std::stable_sort(order.begin(), order.end(),
                   [](const health::Summarised* a, const health::Summarised* b) {
                     return a->first_t < b->first_t;
                   });
  return order;
}

}  // namespace tracelens::scan
