#include <QApplication>
#include <exception>

#include "analysis/context.h"
#include "analysis/load_data.h"
#include "core/startup.h"
#include "analysis/health.h"
#include "gui/my_frame.h"
#include "koralib/constants/constants.h"
#include "koralib/utils/probes.h"
#include "koralib/utils/logging.h"

namespace {

// A failure that escapes a window handler is logged by the uncaught-failure hook and the
// window carries on: one bad click must not take a day's analysis down with it.
class Application : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* e) override {
    try {
      return QApplication::notify(receiver, e);
    } catch (...) {
      koralib::utils::log_unhandled(std::current_exception());
      return false;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  tracelens::keep_series_memory();
  auto opts = tracelens::parse_command_line({argv + 1, argv + argc});
  koralib::utils::logging_setup("DEBUG", std::string("tracelens.log"));
  // A path that cannot be listed or a broken plant file stops start-up before the window.
  std::vector<std::string> fns;
  tracelens::Context ctx;
  try {
    fns = tracelens::assemble_fns(opts.fn_or_dir);
    ctx = tracelens::resolve_context(opts.structure_hjson, opts.base_ini, opts.settings_ini);
  } catch (...) {
    return tracelens::startup_failed(std::current_exception());
  }
  Application app(argc, argv);
  tracelens::MyFrame frame(fns, ctx.ior_to_base, ctx.coeffs, ctx.offs, opts.autoload);
  // The health of the actuators reads the plant structure the naming came from; a base.ini
  // needs its parameters.ini, found where the plant keeps it.
  frame.plant_structure = [ctx] {
    std::optional<std::string> parameters;
    if (ctx.base_ini) parameters = koralib::utils::try_file(koralib::constants::PARAMETERS_INI_LOCATIONS);
    return tracelens::health::plant_structure(ctx.structure_hjson, ctx.base_ini, parameters,
                                              ctx.settings_ini);
  };
  frame.show();
  app.exec();
  koralib::log::info("exit");
  return 0;
}
