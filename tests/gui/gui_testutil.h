// What the widget tests share: letting a window's load run to its end.
#pragma once

#include <QApplication>
#include <QElapsedTimer>

#include "gui/my_frame.h"

namespace guitest {

// Lets the event loop run until no load is pending and the table has been rebuilt (a failed
// load leaves nothing to rebuild); false after ten seconds.
inline bool wait_idle(tracelens::MyFrame& f) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 10000) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!f.loader->future && !f.loader->_fill_it && f.loader->but->text() == "load") return true;
  }
  return false;
}

// Presses "load" and waits for the table to be rebuilt.
inline bool load_and_wait(tracelens::MyFrame& f) {
  f.on_but();
  return wait_idle(f);
}

}  // namespace guitest
