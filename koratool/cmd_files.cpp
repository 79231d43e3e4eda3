// Files and archives: list (and, later, the archive rotation).
#include "command.h"
#include "koralib/koradir/list.h"

namespace koratool {
namespace {

int cmd_list(const Args& a) {
  auto entries = koralib::koradir::koradir_list(arg(a, "<path>"), !flag(a, "--no-recursive"));
  koralib::koradir::ListingEntry e;
  while (entries->next(e)) emit(e.to_map());
  return 0;
}

const Register reg_list("list", cmd_list);

}  // namespace
}  // namespace koratool
