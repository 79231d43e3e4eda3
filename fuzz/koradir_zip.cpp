// koradir_list over a directory holding one ZIP archive made of any bytes, then every listed
// member opened through the readers' ZIP path (open_file, stored_size) and read to its end.
#include <filesystem>
#include <string>
#include <vector>

#include "common/check.h"
#include "common/entry.h"
#include "koralib/koradir/list.h"
#include "koralib/utils/streams.h"

using namespace koralib;

KORA_FUZZ_TARGET(koradir_zip) {
  static const std::string dir = [] {
    std::string d = kora_fuzz::scratch_dir() + "/data";
    std::filesystem::create_directories(d);
    return d;
  }();
  std::string zip = dir + "/2024-03.zip";
  {
    // Written where the listing looks: the scratch directory holds nothing else.
    std::string fn = kora_fuzz::write_scratch("data/2024-03.zip", data);
    KORA_CHECK(fn == zip, "the archive lies in the listed directory");
  }
  kora_fuzz::tolerate([&] {
    auto listing = koradir::koradir_list(dir);
    koradir::ListingEntry e;
    std::vector<char> buf(16 << 10);
    while (listing->next(e)) {
      KORA_CHECK(e.is_in_zip && e.ffn_zip == zip, "only members of the one archive are listed");
      (void)e.to_map();
      (void)utils::stored_size(e.ffn);
      kora_fuzz::tolerate([&] {
        auto src = utils::open_file(e.ffn);
        while (src->read(buf.data(), buf.size()) > 0) {
        }
      });
    }
  });
}
